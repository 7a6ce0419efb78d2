#include "desktop/ConnectionBar.h"

#include "desktop/PasswordStore.h"

#include <QAction>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>

namespace ostrell {

namespace {

QLabel* LabelFor(const QString& AText, QWidget* ABuddy, QWidget* AParent) {
  auto* label = new QLabel(AText, AParent);
  label->setBuddy(ABuddy);
  return label;
}

} // namespace

TConnectionBar::TConnectionBar(TRemoteSession& ASession, TDesktopSettings& ASettings,
                               IPasswordStore& AStore, QWidget* AParent)
    : QWidget(AParent), FSession(ASession), FSettings(ASettings), FStore(AStore),
      FServer(new QLineEdit(this)), FRecentButton(new QToolButton(this)),
      FRecentMenu(new QMenu(QStringLiteral("&Recent servers"), this)), FPort(new QSpinBox(this)),
      FUser(new QLineEdit(this)), FPassword(new QLineEdit(this)),
      FRemember(new QCheckBox(QStringLiteral("Re&member"), this)),
      FConnect(new QPushButton(QStringLiteral("&Connect"), this)), FState(new QLabel(this)),
      FReconnect(new QPushButton(QStringLiteral("&Reconnect"), this)),
      FConnectAction(new QAction(QStringLiteral("&Connect"), this)),
      FReconnectAction(new QAction(QIcon::fromTheme(QStringLiteral("view-refresh")),
                                   QStringLiteral("&Reconnect"), this)) {
  setAccessibleName(QStringLiteral("Connection"));

  FServer->setAccessibleName(QStringLiteral("Server"));
  FServer->setPlaceholderText(QStringLiteral("host name or address"));
  FRecentButton->setAccessibleName(QStringLiteral("Recent servers"));
  FRecentButton->setText(QStringLiteral("Recent"));
  FRecentButton->setToolTip(QStringLiteral("Servers connected to before"));
  FRecentButton->setMenu(FRecentMenu);
  FRecentButton->setPopupMode(QToolButton::InstantPopup);
  FPort->setAccessibleName(QStringLiteral("Port"));
  FPort->setRange(1, 65535);
  FPort->setValue(CIDefaultPort);
  FUser->setAccessibleName(QStringLiteral("User"));
  FPassword->setAccessibleName(QStringLiteral("Password"));
  FPassword->setEchoMode(QLineEdit::Password);
  FRemember->setAccessibleName(QStringLiteral("Remember password"));
  FRemember->setEnabled(false);
  FRemember->setToolTip(QStringLiteral("Looking for the desktop's keyring…"));
  FConnect->setAccessibleName(QStringLiteral("Connect"));
  FConnect->setDefault(true);
  FState->setAccessibleName(QStringLiteral("Connection state"));
  FState->setTextInteractionFlags(Qt::TextSelectableByMouse);
  FState->setTextFormat(Qt::PlainText); // a server's words in it are never markup
  FState->setWordWrap(true);

  FConnectAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
  connect(FConnectAction, &QAction::triggered, this, [this] {
    if (FSession.State() == TRemoteSession::TState::Disconnected) {
      Connect();
    } else {
      Disconnect();
    }
  });
  connect(FConnect, &QPushButton::clicked, FConnectAction, &QAction::trigger);
  FReconnectAction->setToolTip(QStringLiteral("Connect again as before"));
  FReconnectAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_K));
  connect(FReconnectAction, &QAction::triggered, this, [this] {
    if (FSession.State() == TRemoteSession::TState::Disconnected) {
      Connect();
    }
  });
  FReconnect->setAccessibleName(QStringLiteral("Reconnect"));
  FReconnect->setToolTip(FReconnectAction->toolTip());
  connect(FReconnect, &QPushButton::clicked, FReconnectAction, &QAction::trigger);
  for (QLineEdit* field : {FServer, FUser, FPassword}) {
    connect(field, &QLineEdit::returnPressed, FConnectAction, &QAction::trigger);
  }

  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  int column = 0;
  layout->addWidget(LabelFor(QStringLiteral("&Server:"), FServer, this), 0, column++);
  layout->addWidget(FServer, 0, column++);
  layout->addWidget(FRecentButton, 0, column++);
  layout->addWidget(LabelFor(QStringLiteral("P&ort:"), FPort, this), 0, column++);
  layout->addWidget(FPort, 0, column++);
  layout->addWidget(LabelFor(QStringLiteral("&User:"), FUser, this), 0, column++);
  layout->addWidget(FUser, 0, column++);
  layout->addWidget(LabelFor(QStringLiteral("Pass&word:"), FPassword, this), 0, column++);
  layout->addWidget(FPassword, 0, column++);
  layout->addWidget(FRemember, 0, column++);
  layout->addWidget(FConnect, 0, column++);
  // The state line, and beside it what to do about a lost connection.
  auto* stateLine = new QHBoxLayout;
  stateLine->addWidget(FState, 1);
  stateLine->addWidget(FReconnect);
  layout->addLayout(stateLine, 1, 0, 1, column);
  layout->setColumnStretch(1, 3);
  layout->setColumnStretch(6, 2);
  layout->setColumnStretch(8, 2);

  setTabOrder(FServer, FRecentButton);
  setTabOrder(FRecentButton, FPort);
  setTabOrder(FPort, FUser);
  setTabOrder(FUser, FPassword);
  setTabOrder(FPassword, FRemember);
  setTabOrder(FRemember, FConnect);

  const QPointer<TConnectionBar> self(this);
  FStore.Probe([self](const QString& AUnavailable) {
    if (self.isNull()) {
      return;
    }
    self->FStoreAvailable = AUnavailable.isEmpty();
    self->FRemember->setEnabled(self->FStoreAvailable);
    if (self->FStoreAvailable) {
      self->FRemember->setToolTip(
          QStringLiteral("Keep the password in the desktop's keyring for the next time"));
    } else {
      self->FRemember->setChecked(false);
      self->FRemember->setToolTip(AUnavailable);
    }
  });

  connect(&FSession, &TRemoteSession::StateChanged, this, &TConnectionBar::SessionChanged);
  FillRecentMenu();
  SessionChanged();
}

QWidget* TConnectionBar::LastInTabOrder() const {
  return FConnect;
}

QString TConnectionBar::StateText() const {
  return FState->text();
}

void TConnectionBar::ShowAccount(const TRecentServer& AServer) {
  FServer->setText(AServer.Host);
  FPort->setValue(AServer.Port);
  FUser->setText(AServer.User);
  FPassword->clear();
  FRemember->setChecked(AServer.Remember && FStoreAvailable);
  if (!AServer.Remember) {
    return;
  }
  const QPointer<TConnectionBar> self(this);
  FStore.Read(PasswordKey(AServer.User, AServer.Host, AServer.Port),
              [self, AServer](const std::optional<QString>& APassword) {
                // The user may have picked another account meanwhile.
                if (self.isNull() || !APassword || !self->Account().SameAccount(AServer) ||
                    !self->FPassword->text().isEmpty()) {
                  return;
                }
                self->FPassword->setText(*APassword);
                if (!self->FStoreAvailable) {
                  return;
                }
                self->FRemember->setChecked(true);
              });
}

void TConnectionBar::SetPassword(const QString& APassword) {
  FPassword->setText(APassword);
}

TRecentServer TConnectionBar::Account() const {
  return {FServer->text().trimmed(), FPort->value(), FUser->text(),
          FRemember->isChecked() && FStoreAvailable};
}

bool TConnectionBar::Connect() {
  const TRecentServer account = Account();
  if (account.Host.isEmpty() || account.User.isEmpty()) {
    FState->setText(QStringLiteral("Not connected: enter the server and the user first."));
    (account.Host.isEmpty() ? FServer : FUser)->setFocus();
    return false;
  }
  FAttempt = account;
  FAttemptPassword = FPassword->text();
  TTransferSettings params;
  params.Server = account.Host.toStdString();
  params.Port = account.Port;
  params.UserName = account.User.toStdString();
  params.Password = FAttemptPassword.toStdString();
  params.ConnectTimeoutMS = FSettings.ConnectTimeoutMS();
  params.ReadTimeoutMS = FSettings.ReadTimeoutMS();
  params.ProbePolicy = TProbePolicy::WhenQuiet;
  FSession.Open(std::move(params));
  return true;
}

void TConnectionBar::Disconnect() {
  FAttempt.reset();
  FAttemptPassword.clear();
  FSession.Close();
}

void TConnectionBar::SessionChanged() {
  using TState = TRemoteSession::TState;
  const TState state = FSession.State();
  if (state == TState::Connected && FAttempt) {
    // Only an account that logged in is worth remembering.
    FSettings.AddRecent(*FAttempt);
    FSettings.Sync();
    KeepPassword(*FAttempt, FAttemptPassword);
    FAttempt.reset();
    FAttemptPassword.clear();
    FillRecentMenu();
  } else if (state == TState::Disconnected) {
    FAttempt.reset();
    FAttemptPassword.clear();
  }
  const bool idle = state == TState::Disconnected;
  FConnect->setText(idle ? QStringLiteral("&Connect") : QStringLiteral("Dis&connect"));
  FConnect->setAccessibleName(idle ? QStringLiteral("Connect") : QStringLiteral("Disconnect"));
  FConnectAction->setText(idle ? QStringLiteral("&Connect") : QStringLiteral("&Disconnect"));
  for (QWidget* field :
       std::initializer_list<QWidget*>{FServer, FRecentButton, FPort, FUser, FPassword}) {
    field->setEnabled(idle);
  }
  FRemember->setEnabled(idle && FStoreAvailable);
  FState->setText(FSession.StatusText());
  FReconnect->setVisible(FSession.Lost());
  FReconnectAction->setEnabled(FSession.Lost());
}

void TConnectionBar::KeepPassword(const TRecentServer& AServer, const QString& APassword) {
  if (!FStoreAvailable) {
    return;
  }
  const QString key = PasswordKey(AServer.User, AServer.Host, AServer.Port);
  const QPointer<TConnectionBar> self(this);
  const auto done = [self](const QString& AError) {
    if (!self.isNull() && !AError.isEmpty()) {
      emit self->Notice(QStringLiteral("The keyring did not take the password: %1").arg(AError));
    }
  };
  if (AServer.Remember) {
    FStore.Write(key, APassword, done);
  } else {
    // Unticking Remember forgets what an earlier connection kept.
    FStore.Remove(key, done);
  }
}

void TConnectionBar::FillRecentMenu() {
  FRecentMenu->clear();
  const std::vector<TRecentServer> servers = FSettings.Recent();
  for (const TRecentServer& server : servers) {
    QAction* action = FRecentMenu->addAction(
        QStringLiteral("%1@%2:%3").arg(server.User, server.Host).arg(server.Port));
    connect(action, &QAction::triggered, this, [this, server] { ShowAccount(server); });
  }
  if (servers.empty()) {
    FRecentMenu->addAction(QStringLiteral("(none yet)"))->setEnabled(false);
  }
  FRecentButton->setEnabled(FSession.State() == TRemoteSession::TState::Disconnected);
}

} // namespace ostrell
