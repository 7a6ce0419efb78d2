#pragma once

#include "desktop/DesktopSettings.h"
#include "desktop/RemoteSession.h"

#include <QWidget>
#include <string>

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
class IPrompts;
struct TProfile;

// Server, port, user, password, "Remember", TLS, Connect/Disconnect, the recent servers and
// the sites, with the state of the connection always in view. A password is kept only when
// "Remember" is ticked, and then only in the password store; the settings hold the account
// without it.
//
// With TLS the server is held to the CA file or the pinned key of the account when it has
// one; otherwise the system's store decides, and a server it does not vouch for is asked
// about once (its key's digest in a dialog) and then recorded in known_servers, while a key
// other than the recorded one is refused with the file and line that record it.
class TConnectionBar final : public QWidget {
  Q_OBJECT

public:
  TConnectionBar(TRemoteSession& ASession, TDesktopSettings& ASettings, IPasswordStore& AStore,
                 IPrompts& APrompts, QWidget* AParent = nullptr);

  // Fills the fields; a remembered password of that account is read from the store.
  void ShowAccount(const TRecentServer& AServer);
  void SetPassword(const QString& APassword);
  // Connects with what the fields hold; false, with the reason shown, when they are
  // incomplete.
  bool Connect();
  void Disconnect();
  // Connects to the site AProfile, with its password from where the profile says: the
  // keyring, a file, an environment variable, or a question.
  void ConnectTo(const TProfile& AProfile);
  // The known_servers file of trust on first use (DefaultKnownServersFile() to begin with).
  void SetKnownServersFile(std::string AFile) { FKnownServers = std::move(AFile); }

  QAction* ConnectAction() const { return FConnectAction; }
  // Connects again with the account that was lost; offered while the state line says why.
  QAction* ReconnectAction() const { return FReconnectAction; }
  QMenu* RecentMenu() const { return FRecentMenu; }
  QString StateText() const;
  QLineEdit* ServerField() const { return FServer; }
  QCheckBox* RememberBox() const { return FRemember; }
  QCheckBox* TlsBox() const { return FTls; }
  QWidget* LastInTabOrder() const;

signals:
  // Something the user should read that is not the connection's state (a keyring error).
  void Notice(const QString& AText);
  // The user asked for the site manager.
  void SitesRequested();

private:
  void SessionChanged();
  void FillRecentMenu();
  TRecentServer Account() const;
  void KeepPassword(const TRecentServer& AServer, const QString& APassword);
  // After a connect the known_servers file refused: the question about a new key, or the
  // warning about a changed one.
  void Untrusted(const TRecentServer& AServer, const QString& APassword, const TPeerCheck& ACheck);
  // AKeyring: a success keeps the password in the keyring, or forgets it there, as Remember
  // says; without it the keyring is left as it is.
  void ConnectWith(const TRecentServer& AServer, const QString& APassword, bool AKeyring);
  void UpdateTlsTip();

  TRemoteSession& FSession;
  TDesktopSettings& FSettings;
  IPasswordStore& FStore;
  IPrompts& FPrompts;
  std::string FKnownServers;
  // What the TLS box stands for besides on or off: the account's CA file or pinned key.
  QString FCaFile;
  QString FPinSha256;
  bool FStoreAvailable = false;
  // What Connect handed to the session, until the session says whether it worked.
  std::optional<TRecentServer> FAttempt;
  QString FAttemptPassword;
  bool FAttemptKeyring = true;
  bool FKeyringOfUntrusted = true; // the attempt's, while its server's key is asked about

  QLineEdit* FServer;
  QToolButton* FRecentButton;
  QMenu* FRecentMenu;
  QSpinBox* FPort;
  QLineEdit* FUser;
  QLineEdit* FPassword;
  QCheckBox* FRemember;
  QCheckBox* FTls;
  QToolButton* FSites;
  QPushButton* FConnect;
  QLabel* FState;
  QPushButton* FReconnect;
  QAction* FConnectAction;
  QAction* FReconnectAction;
};

} // namespace ostrell
