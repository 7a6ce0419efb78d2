/*
 * Runs the row of fields that logs in to an upload server, and mirrors the session's state back
 * into them. Connect copies the fields into an attempt (account, password, keyring flag) and opens
 * the session; the outcome comes back through SessionChanged, which settles that attempt. A login
 * puts it into the recent servers and perhaps the keyring, while an untrusted server leads through
 * Untrusted to a question and a second attempt. Sites and accepted servers enter by ConnectWith,
 * which fills the fields first, so Connect has one source to read. Keyring answers arrive by
 * callback and are checked against the bar's state before use.
 */
#include "desktop/ConnectionBar.h"

#include "desktop/PasswordStore.h"
#include "desktop/Prompts.h"
#include "desktop/ShownName.h"
#include "ostrell/jobs/Profiles.h"
#include "ostrell/platform/ServerTrust.h"
#include "ostrell/platform/TlsStream.h"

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
#include <QTimer>
#include <QToolButton>
#include <cstdlib>

namespace ostrell {

namespace {

// The buddy makes the letter after the & in the text a shortcut that moves the focus to the field,
// so a label needs its field to exist first.
QLabel* LabelFor(const QString& AText, QWidget* ABuddy, QWidget* AParent) {
  auto* label = new QLabel(AText, AParent);
  label->setBuddy(ABuddy);
  return label;
}

} // namespace

// Child widgets and actions get this bar as parent, so Qt deletes them with it. The session is
// only referred to and has to outlive the bar. The constructor ends by starting the keyring probe
// and drawing the session's present state.
TConnectionBar::TConnectionBar(TRemoteSession& ASession, TDesktopSettings& ASettings,
                               IPasswordStore& AStore, IPrompts& APrompts, QWidget* AParent)
    : QWidget(AParent), FSession(ASession), FSettings(ASettings), FStore(AStore),
      FPrompts(APrompts), FKnownServers(DefaultKnownServersFile()), FServer(new QLineEdit(this)),
      FRecentButton(new QToolButton(this)),
      FRecentMenu(new QMenu(QStringLiteral("&Recent servers"), this)), FPort(new QSpinBox(this)),
      FUser(new QLineEdit(this)), FPassword(new QLineEdit(this)),
      FRemember(new QCheckBox(QStringLiteral("Re&member"), this)),
      FTls(new QCheckBox(QStringLiteral("&TLS"), this)), FSites(new QToolButton(this)),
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
  // A spin box clamps what it is given, so Account() reads a port from 1 to 65535 whatever a
  // stored account or a site holds.
  FPort->setRange(1, 65535);
  FPort->setValue(CIDefaultPort);
  FUser->setAccessibleName(QStringLiteral("User"));
  FPassword->setAccessibleName(QStringLiteral("Password"));
  FPassword->setEchoMode(QLineEdit::Password);
  FRemember->setAccessibleName(QStringLiteral("Remember password"));
  // Disabled until the probe started at the end of the constructor answers; the tip says so
  // meanwhile.
  FRemember->setEnabled(false);
  FRemember->setToolTip(QStringLiteral("Looking for the desktop's keyring…"));
  FTls->setAccessibleName(QStringLiteral("TLS"));
  // Ticking the box again does not bring the CA file or the pin back: ShowAccount puts them in
  // place together with an account.
  connect(FTls, &QCheckBox::toggled, this, [this](bool AOn) {
    if (!AOn) {
      // Off is plain TCP: what TLS would have been held to goes with it.
      FCaFile.clear();
      FPinSha256.clear();
    }
    UpdateTlsTip();
  });
  // The box has not been toggled yet, so its first tip has to be set by hand.
  UpdateTlsTip();
  FSites->setAccessibleName(QStringLiteral("Sites"));
  FSites->setText(QStringLiteral("Sites…"));
  FSites->setToolTip(QStringLiteral("The servers you keep in the site manager (servers.ini)"));
  connect(FSites, &QToolButton::clicked, this, &TConnectionBar::SitesRequested);
  FConnect->setAccessibleName(QStringLiteral("Connect"));
  FConnect->setDefault(true);
  FState->setAccessibleName(QStringLiteral("Connection state"));
  FState->setTextInteractionFlags(Qt::TextSelectableByMouse);
  FState->setTextFormat(Qt::PlainText); // a server's words in it are never markup
  FState->setWordWrap(true);

  FConnectAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
  // One action both connects and disconnects, chosen by the session's state at the moment it
  // fires. Any state but Disconnected counts as something to close, so it also gives up an attempt
  // still under way.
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
  // Goes through the same Connect, which reads the fields as they stand now. The state is tested
  // again so that a session already opening or open is left alone.
  connect(FReconnectAction, &QAction::triggered, this, [this] {
    if (FSession.State() == TRemoteSession::TState::Disconnected) {
      Connect();
    }
  });
  FReconnect->setAccessibleName(QStringLiteral("Reconnect"));
  FReconnect->setToolTip(FReconnectAction->toolTip());
  connect(FReconnect, &QPushButton::clicked, FReconnectAction, &QAction::trigger);
  // Return triggers the action that can also disconnect; that cannot happen from here, because
  // SessionChanged disables these fields while the session is not idle.
  for (QLineEdit* field : {FServer, FUser, FPassword}) {
    connect(field, &QLineEdit::returnPressed, FConnectAction, &QAction::trigger);
  }

  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  int column = 0;
  layout->addWidget(LabelFor(QStringLiteral("&Server:"), FServer, this), 0, column++);
  layout->addWidget(FServer, 0, column++);
  layout->addWidget(FRecentButton, 0, column++);
  layout->addWidget(FSites, 0, column++);
  layout->addWidget(LabelFor(QStringLiteral("P&ort:"), FPort, this), 0, column++);
  layout->addWidget(FPort, 0, column++);
  layout->addWidget(FTls, 0, column++);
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
  // By now column has counted the 13 widgets of the first row (0 to 12), so the state line spans
  // the full width. A widget added above widens it by itself.
  layout->addLayout(stateLine, 1, 0, 1, column);
  // These numbers are grid columns, counted from 0: 1 is the server field, 8 the user and 10 the
  // password. Inserting a widget into the row above shifts them, and they must be changed with it.
  layout->setColumnStretch(1, 3);
  layout->setColumnStretch(8, 2);
  layout->setColumnStretch(10, 2);

  setTabOrder(FServer, FRecentButton);
  setTabOrder(FRecentButton, FSites);
  setTabOrder(FSites, FPort);
  setTabOrder(FPort, FTls);
  setTabOrder(FTls, FUser);
  setTabOrder(FUser, FPassword);
  setTabOrder(FPassword, FRemember);
  setTabOrder(FRemember, FConnect);

  // The probe may answer after the bar is gone, so the callback holds a guarded pointer and not
  // this.
  const QPointer<TConnectionBar> self(this);
  FStore.Probe([self](const QString& AUnavailable) {
    if (self.isNull()) {
      return;
    }
    // An empty text means the keyring can be used; otherwise the text is the reason, and becomes
    // the tip of the disabled box.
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
  // Called once by hand, as no state change has been reported yet: this sets the button texts, the
  // enabled fields and the state line.
  SessionChanged();
}

// Connect ends the chain of setTabOrder calls in the constructor; a widget added after it there
// has to be returned here instead.
QWidget* TConnectionBar::LastInTabOrder() const {
  return FConnect;
}

QString TConnectionBar::StateText() const {
  return FState->text();
}

// Fills the fields from a known account without connecting. A password the keyring holds follows
// later, if at all, so the password field is empty when this starts the read.
void TConnectionBar::ShowAccount(const TRecentServer& AServer) {
  FServer->setText(AServer.Host);
  FPort->setValue(AServer.Port);
  FUser->setText(AServer.User);
  FTls->setChecked(AServer.Tls);
  // Set after the box, whose toggled handler clears both when it goes off. Between two TLS
  // accounts the box does not toggle at all, so the tip is refreshed explicitly below.
  FCaFile = AServer.Tls ? AServer.CaFile : QString();
  FPinSha256 = AServer.Tls ? AServer.PinSha256 : QString();
  UpdateTlsTip();
  // Keeps the previous account's password from going to this server, and leaves the field empty,
  // which the callback below takes as leave to fill it.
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
                // Reached only if the field is still empty: a password typed meanwhile, or set by
                // ConnectWith right after ShowAccount, wins over the stored one.
                self->FPassword->setText(*APassword);
                if (!self->FStoreAvailable) {
                  return;
                }
                // The box may have been left unticked above because the probe had not answered
                // yet; a keyring found since then makes up for it here.
                self->FRemember->setChecked(true);
              });
}

void TConnectionBar::SetPassword(const QString& APassword) {
  FPassword->setText(APassword);
}

// The account as the fields give it now. Spaces around the host are dropped, but the user name is
// taken exactly as typed. Remember counts only with a usable keyring, and the CA file and pin only
// with TLS.
TRecentServer TConnectionBar::Account() const {
  return {FServer->text().trimmed(),
          FPort->value(),
          FUser->text(),
          FRemember->isChecked() && FStoreAvailable,
          FTls->isChecked(),
          FTls->isChecked() ? FCaFile : QString(),
          FTls->isChecked() ? FPinSha256 : QString()};
}

// The order of the tests matters: with both a pin and a CA file set, the tip names the pin alone.
void TConnectionBar::UpdateTlsTip() {
  if (!FTls->isChecked()) {
    FTls->setToolTip(QStringLiteral("Connect over TLS (an encrypted connection)"));
  } else if (!FPinSha256.isEmpty()) {
    FTls->setToolTip(
        QStringLiteral("TLS; the server's key must be the pinned one, %1").arg(FPinSha256));
  } else if (!FCaFile.isEmpty()) {
    FTls->setToolTip(
        QStringLiteral("TLS; the server's certificate must come from the CA in %1").arg(FCaFile));
  } else {
    FTls->setToolTip(QStringLiteral("TLS; the system's certificates decide, and a server they "
                                    "do not vouch for is asked about once"));
  }
}

// True means that an attempt was started, not that it succeeded; the result arrives in
// SessionChanged. False leaves the reason in the state line and the session untouched. An empty
// password is not refused here.
bool TConnectionBar::Connect() {
  const TRecentServer account = Account();
  if (account.Host.isEmpty() || account.User.isEmpty()) {
    FState->setText(QStringLiteral("Not connected: enter the server and the user first."));
    (account.Host.isEmpty() ? FServer : FUser)->setFocus();
    return false;
  }
  TTransferSettings params;
  if (account.Tls) {
    TTlsClientConfig tls;
    tls.CaFile = account.CaFile.toStdString();
    tls.PinSha256 = account.PinSha256.toStdString();
    // Nobody is asked on the connection's thread: a refusal comes back with what was checked,
    // and the window asks (Untrusted).
    tls.FirstUse.KnownServersFile = FKnownServers;
    // Building the TLS context can throw. It is done before the attempt is recorded, so a failure
    // leaves no half-started attempt behind.
    try {
      params.Tls = TTlsContext::Client(tls);
    } catch (const std::exception& e) {
      FState->setText(QStringLiteral("Not connected: %1").arg(OneLine(e.what())));
      return false;
    }
  }
  // Recorded before Open, so that a state change it brings finds the attempt. SessionChanged uses
  // these copies, not the fields, to decide what to remember.
  FAttempt = account;
  FAttemptPassword = FPassword->text();
  FAttemptKeyring = true; // what the user typed into the bar: Remember decides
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

// AKeyring says whether a login may change the keyring. With false, SessionChanged skips
// KeepPassword, which would otherwise write the password, or remove a stored one where Remember is
// unticked.
void TConnectionBar::ConnectWith(const TRecentServer& AServer, const QString& APassword,
                                 bool AKeyring) {
  ShowAccount(AServer);
  // Must follow ShowAccount, which clears the password field.
  SetPassword(APassword);
  if (Connect()) {
    // Connect has just set the flag to true for a typed password, so the caller's choice can only
    // be put in place after it.
    FAttemptKeyring = AKeyring;
  }
}

// Connects to a site of the site manager. An open session is closed first, even if the site then
// turns out unusable or no password is given.
void TConnectionBar::ConnectTo(const TProfile& AProfile) {
  if (FSession.State() != TRemoteSession::TState::Disconnected) {
    Disconnect();
  }
  const QString site = QString::fromStdString(AProfile.Name);
  if (!AProfile.Problem.empty()) {
    FState->setText(QStringLiteral("Not connected: the site %1 cannot be used: %2")
                        .arg(site, OneLine(AProfile.Problem)));
    return;
  }
  TRecentServer account;
  account.Host = QString::fromStdString(AProfile.Host);
  account.Port = AProfile.Port;
  // A site without a user logs in under the name LoginName() gives.
  account.User = QString::fromStdString(AProfile.User.empty() ? LoginName() : AProfile.User);
  account.Tls = AProfile.Tls;
  account.CaFile = QString::fromStdString(AProfile.CaFile);
  account.PinSha256 = QString::fromStdString(AProfile.PinSha256);
  const auto notConnected = [this, site](const QString& AWhy) {
    FState->setText(QStringLiteral("Not connected to the site %1: %2").arg(site, AWhy));
  };
  // Captures the account and site by value, because the keyring branch may run it after this
  // function has returned.
  const auto ask = [this, account, site, notConnected] {
    const std::optional<QString> password =
        FPrompts.AskPassword(this, QStringLiteral("Password of %1 at %2:%3 (site %4):")
                                       .arg(account.User, account.Host)
                                       .arg(account.Port)
                                       .arg(site));
    if (!password) {
      notConnected(QStringLiteral("no password was given"));
      return;
    }
    // A site that asks is no reason to keep or forget a password in the keyring.
    ConnectWith(account, *password, false);
  };
  // The password comes from where the profile says, as ostrell-cli takes it.
  const TPasswordSource& source = AProfile.Password;
  switch (source.Kind) {
  case TPasswordSource::TKind::File: {
    const TPasswordFileRead read = ReadPasswordFile(source.Value);
    if (!read.Password) {
      notConnected(OneLine(read.Error));
      return;
    }
    // A warning about the file is passed on as a notice but does not stop the connection; only a
    // missing password does.
    if (!read.Warning.empty()) {
      emit Notice(OneLine(read.Warning));
    }
    ConnectWith(account, QString::fromStdString(*read.Password), false);
    return;
  }
  case TPasswordSource::TKind::Environment: {
    const char* value = std::getenv(source.Value.c_str());
    // Only an unset variable is refused. One that is set but empty connects with an empty
    // password.
    if (value == nullptr) {
      notConnected(QStringLiteral("the environment variable %1 that the site names is not set")
                       .arg(OneLine(source.Value)));
      return;
    }
    ConnectWith(account, QString::fromUtf8(value), false);
    return;
  }
  case TPasswordSource::TKind::Keyring: {
    // A keyring that holds nothing for the account, or none at all: asked instead.
    const QPointer<TConnectionBar> self(this);
    FStore.Read(PasswordKey(account.User, account.Host, account.Port),
                [self, account, ask](const std::optional<QString>& APassword) {
                  // Tested before ask as well, since ask uses the bar through its captured this.
                  if (self.isNull()) {
                    return;
                  }
                  if (!APassword) {
                    ask();
                    return;
                  }
                  TRecentServer remembered = account;
                  // With the keyring flag true, an unticked Remember would make KeepPassword
                  // remove the very entry just read; ticking it writes the same password back
                  // instead.
                  remembered.Remember = self->FStoreAvailable;
                  self->ConnectWith(remembered, *APassword, true);
                });
    return;
  }
  case TPasswordSource::TKind::Prompt:
    ask();
    return;
  }
}

// Follows up a connection refused because of the server's key. It runs after the attempt has been
// cleared, so the account and password come in as copies.
void TConnectionBar::Untrusted(const TRecentServer& AServer, const QString& APassword,
                               const TPeerCheck& ACheck) {
  if (ACheck.Trust == TPeerTrust::Changed) {
    // Never asked about: the record says otherwise, and it may be an interception.
    FPrompts.Warn(this, QStringLiteral("The server's key has changed"),
                  QStringLiteral("%1.\n\nThe connection was refused. If the server's key was "
                                 "replaced on purpose, delete line %2 of %3 and connect again.")
                      .arg(OneLine(PeerCheckText(ACheck)))
                      .arg(ACheck.Line)
                      .arg(ShownName(ACheck.File)));
    return;
  }
  // Only an unknown key leads to the question; for other results the test stops before the dialog
  // opens.
  if (ACheck.Trust != TPeerTrust::Unknown || !FPrompts.AcceptServerKey(this, ACheck)) {
    return;
  }
  try {
    // Recorded before connecting again, because the new attempt checks the server afresh. If
    // recording throws, no second attempt is made.
    TKnownServers(ACheck.File).Record(ACheck.Server, ACheck.Digest);
  } catch (const std::exception& e) {
    FState->setText(
        QStringLiteral("Not connected: the key could not be recorded: %1").arg(OneLine(e.what())));
    return;
  }
  // The flag of the refused attempt is carried over, so a password that came from a site's file,
  // variable or prompt stays out of the keyring on the second attempt too.
  ConnectWith(AServer, APassword, FKeyringOfUntrusted);
}

void TConnectionBar::Disconnect() {
  // Cleared before Close, so that the state change it causes finds no attempt and cannot raise a
  // question about the server's key.
  FAttempt.reset();
  FAttemptPassword.clear();
  FSession.Close();
}

// Settles the attempt under way, if there is one, and then sets the widgets from the session's
// state. States between Connected and Disconnected leave the attempt alone.
void TConnectionBar::SessionChanged() {
  using TState = TRemoteSession::TState;
  const TState state = FSession.State();
  if (state == TState::Connected && FAttempt) {
    // Only an account that logged in is worth remembering.
    FSettings.AddRecent(*FAttempt);
    FSettings.Sync();
    if (FAttemptKeyring) {
      KeepPassword(*FAttempt, FAttemptPassword);
    }
    // A later report of the same connection then finds no attempt, and neither the recent servers
    // nor the keyring are written a second time.
    FAttempt.reset();
    FAttemptPassword.clear();
    FillRecentMenu();
  } else if (state == TState::Disconnected) {
    // Holding the check by shared pointer keeps it alive for the delayed question, whatever the
    // session does with its own.
    const std::shared_ptr<const TPeerCheck> peer = FSession.LastPeerCheck();
    if (FAttempt && peer && FSession.LastErrorKind() == TFailureKind::Untrusted) {
      // A dialog: asked from the event loop, not inside the session's report.
      QTimer::singleShot(
          0, this,
          [this, server = *FAttempt, password = FAttemptPassword, keyring = FAttemptKeyring, peer] {
            // The lambda works on copies because the attempt is cleared as soon as it is queued.
            // The flag is put in a member here for Untrusted to pass on.
            FKeyringOfUntrusted = keyring;
            Untrusted(server, password, *peer);
          });
    }
    FAttempt.reset();
    FAttemptPassword.clear();
  }
  // While connecting the bar is not idle: the fields are locked and the button reads Disconnect,
  // which gives the attempt up.
  const bool idle = state == TState::Disconnected;
  FConnect->setText(idle ? QStringLiteral("&Connect") : QStringLiteral("Dis&connect"));
  FConnect->setAccessibleName(idle ? QStringLiteral("Connect") : QStringLiteral("Disconnect"));
  FConnectAction->setText(idle ? QStringLiteral("&Connect") : QStringLiteral("&Disconnect"));
  for (QWidget* field : std::initializer_list<QWidget*>{FServer, FRecentButton, FSites, FPort, FTls,
                                                        FUser, FPassword}) {
    field->setEnabled(idle);
  }
  FRemember->setEnabled(idle && FStoreAvailable);
  // Replaces whatever the state line said, including the "Not connected" messages written by
  // Connect and ConnectTo, which last until the next state change.
  FState->setText(FSession.StatusText());
  FReconnect->setVisible(FSession.Lost());
  FReconnectAction->setEnabled(FSession.Lost());
}

// Brings the keyring into line with Remember after a login: ticked writes the password, unticked
// removes the entry. Without a usable keyring it does nothing.
void TConnectionBar::KeepPassword(const TRecentServer& AServer, const QString& APassword) {
  if (!FStoreAvailable) {
    return;
  }
  const QString key = PasswordKey(AServer.User, AServer.Host, AServer.Port);
  const QPointer<TConnectionBar> self(this);
  // The store reports an empty text for success; the guarded pointer covers an answer that comes
  // after the bar is gone.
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

// Rebuilt from the settings after a login has changed them. Choosing an entry fills the fields and
// does not connect.
void TConnectionBar::FillRecentMenu() {
  FRecentMenu->clear();
  const std::vector<TRecentServer> servers = FSettings.Recent();
  for (const TRecentServer& server : servers) {
    QAction* action = FRecentMenu->addAction(
        QStringLiteral("%1@%2:%3").arg(server.User, server.Host).arg(server.Port));
    // The server is captured by value, as the list it comes from ends with this function while the
    // entry stays in the menu.
    connect(action, &QAction::triggered, this, [this, server] { ShowAccount(server); });
  }
  if (servers.empty()) {
    // A disabled entry, so that an empty list still opens a menu that says why there is nothing to
    // choose.
    FRecentMenu->addAction(QStringLiteral("(none yet)"))->setEnabled(false);
  }
  FRecentButton->setEnabled(FSession.State() == TRemoteSession::TState::Disconnected);
}

} // namespace ostrell
