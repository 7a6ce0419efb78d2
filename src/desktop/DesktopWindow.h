#pragma once

#include "desktop/DesktopSettings.h"
#include "desktop/RemoteSession.h"
#include "desktop/TransferPlan.h"
#include "desktop/Transfers.h"
#include "ostrell/jobs/Profiles.h"

#include <QMainWindow>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QSplitter;

namespace ostrell {

class IPasswordStore;
class IPrompts;
class TConnectionBar;
class TLocalPane;
class TMessageLog;
class TMessageLogDock;
class TQueuePane;
class TRemotePane;

// The ostrell-desktop window: the connection bar on top, this computer and the server side
// by side, the transfer queue below.
class TDesktopWindow final : public QMainWindow {
  Q_OBJECT

public:
  // The window borrows everything it is given; ATransfers may be null (no transfer queue).
  TDesktopWindow(TDesktopSettings& ASettings, IPasswordStore& AStore, IPrompts& APrompts,
                 ITransfers* ATransfers, QWidget* AParent = nullptr);
  ~TDesktopWindow() override;

  TRemoteSession& Session() { return *FSession; }
  TConnectionBar& Connection() const { return *FConnection; }
  TRemotePane& Remote() const { return *FRemote; }
  TLocalPane& Local() const { return *FLocal; }
  TQueuePane& Queue() const { return *FQueue; }
  TMessageLog& Log() const { return *FLog; }
  TMessageLogDock& LogDock() const { return *FLogDock; }
  // Shows or hides the message log (and keeps the choice in the settings).
  void ShowLog(bool AShown);
  // Takes the settings over that the settings dialog wrote.
  void ApplySettings();
  // The profiles file of the site manager (ProfilesFile() to begin with).
  void SetProfilesFile(std::string AFile) { FProfilesFile = std::move(AFile); }
  // Opens the site manager; a site it connects to connects the window.
  void OpenSites();

  // What the Upload and Download actions and the drops do: plan (asking about files that
  // exist at the target) and hand the rest to the transfer queue.
  void Upload(const QStringList& ALocalPaths, const std::string& ARemoteDir);
  void Download(const std::vector<TRemoteItem>& AItems, const QString& ALocalDir);

protected:
  void closeEvent(QCloseEvent* AEvent) override;
  void showEvent(QShowEvent* AEvent) override;

private:
  void BuildMenus();
  void OpenSettings();
  void ShowAbout();
  // The decisions about existing files for a batch that starts now.
  std::shared_ptr<TOverwriteChoice> NewChoice();
  void TransfersEnded(const std::vector<TTransferRow>& ARows);
  void UpdateTitle();
  void UpdateTransferActions();
  void TotalsChanged(const TTransferTotals& ATotals);

  TDesktopSettings& FSettings;
  IPrompts& FPrompts;
  IPasswordStore& FStore;
  std::string FProfilesFile = ProfilesFile();
  ITransfers* FTransfers;
  // Before the session: the session's worker writes to it until the session has ended.
  std::unique_ptr<TMessageLog> FLog;
  std::unique_ptr<TRemoteSession> FSession;
  TConnectionBar* FConnection;
  TLocalPane* FLocal;
  TRemotePane* FRemote;
  TQueuePane* FQueue;
  QLabel* FTotals;
  QAction* FUpload;
  QAction* FDownload;
  TMessageLogDock* FLogDock = nullptr;
  QSplitter* FSides = nullptr;
  QSplitter* FStack = nullptr;
  bool FSized = false;
  int FPercent = -1;
};

// What Help, About says: the version, the licence, where the manual is.
QString AboutText();

} // namespace ostrell
