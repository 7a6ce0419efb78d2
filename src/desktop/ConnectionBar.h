#pragma once

#include "desktop/DesktopSettings.h"
#include "desktop/RemoteSession.h"

#include <QWidget>

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSpinBox;
class QToolButton;

namespace ostrell {

class IPasswordStore;

// Server, port, user, password, "Remember", Connect/Disconnect and the recent servers, with
// the state of the connection always in view. A password is kept only when "Remember" is
// ticked, and then only in the password store; the settings hold the account without it.
class TConnectionBar final : public QWidget {
  Q_OBJECT

public:
  TConnectionBar(TRemoteSession& ASession, TDesktopSettings& ASettings, IPasswordStore& AStore,
                 QWidget* AParent = nullptr);

  // Fills the fields; a remembered password of that account is read from the store.
  void ShowAccount(const TRecentServer& AServer);
  void SetPassword(const QString& APassword);
  // Connects with what the fields hold; false, with the reason shown, when they are
  // incomplete.
  bool Connect();
  void Disconnect();

  QAction* ConnectAction() const { return FConnectAction; }
  // Connects again with the account that was lost; offered while the state line says why.
  QAction* ReconnectAction() const { return FReconnectAction; }
  QMenu* RecentMenu() const { return FRecentMenu; }
  QString StateText() const;
  QLineEdit* ServerField() const { return FServer; }
  QCheckBox* RememberBox() const { return FRemember; }
  QWidget* LastInTabOrder() const;

signals:
  // Something the user should read that is not the connection's state (a keyring error).
  void Notice(const QString& AText);

private:
  void SessionChanged();
  void FillRecentMenu();
  TRecentServer Account() const;
  void KeepPassword(const TRecentServer& AServer, const QString& APassword);

  TRemoteSession& FSession;
  TDesktopSettings& FSettings;
  IPasswordStore& FStore;
  bool FStoreAvailable = false;
  // What Connect handed to the session, until the session says whether it worked.
  std::optional<TRecentServer> FAttempt;
  QString FAttemptPassword;

  QLineEdit* FServer;
  QToolButton* FRecentButton;
  QMenu* FRecentMenu;
  QSpinBox* FPort;
  QLineEdit* FUser;
  QLineEdit* FPassword;
  QCheckBox* FRemember;
  QPushButton* FConnect;
  QLabel* FState;
  QPushButton* FReconnect;
  QAction* FConnectAction;
  QAction* FReconnectAction;
};

} // namespace ostrell
