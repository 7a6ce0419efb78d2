#pragma once

#include "ostrell/jobs/TransferSettings.h"
#include "ostrell/platform/Failure.h"
#include "ostrell/platform/NameValue.h"
#include "ostrell/services/SessionWorker.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ostrell {

class TMessageLog;
class TUploadSocket;

enum class TRemoteOpKind { ListDirs, ListFiles, CreateDir, Custom };

// Several requests in a row on the logged-in socket (a tree's walk, say), run where a single
// request runs. AStopped turns true once the session is being closed; the requests in flight
// fail then anyway, but the work should not start new ones.
using TRemoteWork =
    std::function<bool(TUploadSocket& ASocket, const std::function<bool()>& AStopped)>;

// One request of the remote pane. Path is the directory it concerns (the parent for
// CreateDir, whose Name is the directory's own name); Work is what a Custom request does.
struct TRemoteOp {
  TRemoteOpKind Kind = TRemoteOpKind::ListFiles;
  std::string Path;
  std::string Name;
  TRemoteWork Work;
};

struct TRemoteResult {
  TRemoteOp Op;
  bool Ok = false;
  std::string Error; // the reason, for people, when not Ok
  TFailureKind Kind = TFailureKind::None;
  TStrings Lines; // the entries of a listing
};

// The window's one session with the upload service, which offers every request the panes
// need. Requests run one after the other, in the order they were asked for.
//
// The session's worker (TSessionWorker) owns the connection: connecting, logging in and
// every request run on its thread, the GUI thread only hands requests over and takes the
// answers, so a silent server freezes nothing and no event loop runs nested inside another.
// A request starts with the "Active" probe only when the session has been quiet (a dead
// connection is replaced and logged in again). Closing the session stops the worker: the
// request in flight is woken at once and ends as Cancelled, and so does whatever waited.
//
// While nothing runs, a watch looks at the idle connection every CIWatchMS without sending
// a byte: one the server closed is replaced and logged in again at once, and when that
// cannot be done the session is over and says why, as a failed request would.
class TRemoteSession : public QObject {
  Q_OBJECT

public:
  enum class TState { Disconnected, Connecting, Connected };
  static constexpr int CIWatchMS = 1000;
  // The result is ADone's to take from (a listing's lines, say): nobody reads it after.
  using TDone = std::function<void(TRemoteResult&)>;

  explicit TRemoteSession(QObject* AParent = nullptr);
  ~TRemoteSession() override;

  // Where the session's requests and answers are written (its sockets' trace hook); borrowed,
  // it must outlive the session. Takes effect from the next Open.
  void SetLog(TMessageLog* ALog) { FLog = ALog; }

  // Ends a session that runs, then connects and logs in on the worker thread.
  void Open(TTransferSettings AParams);
  // Cancels what runs and what waits (their callbacks get a Cancelled result) and ends the
  // session before it returns.
  void Close();
  // Queues AOp. ADone runs on the GUI thread when it has ended, unless AContext (when one
  // is given) is gone by then. Without a session ADone gets a failure, never at once.
  // AWanted, when given, is asked when AOp's turn comes: a request nobody wants any more
  // (a folder the user has already left) ends as Cancelled without going to the server.
  void Run(TRemoteOp AOp, QObject* AContext, TDone ADone, std::function<bool()> AWanted = {});

  TState State() const { return FState; }
  // A request runs or waits.
  bool Busy() const { return FCurrent.has_value() || !FQueue.empty(); }
  const std::string& Host() const { return FHost; }
  int32_t Port() const { return FPort; }
  const std::string& User() const { return FUser; }
  // "Connected as USER to HOST:PORT", or why there is no session.
  QString StatusText() const;
  // The session had logged in and ended for a reason other than the user's Close.
  bool Lost() const {
    return FState == TState::Disconnected && FLostAfterLogin && !FLastError.empty();
  }
  // The reason the last connect failed or the session was lost; empty after a success.
  const std::string& LastError() const { return FLastError; }
  TFailureKind LastErrorKind() const { return FLastErrorKind; }
  // The last connect was refused by the known_servers file: the server, its key's digest,
  // for a changed key the file and line. Null otherwise.
  const std::shared_ptr<const TPeerCheck>& LastPeerCheck() const { return FLastPeer; }

signals:
  void StateChanged();
  void BusyChanged(bool ABusy);
  // The login succeeded with AParams (emitted before StateChanged says Connected). The
  // password goes no further than the receivers of this signal: the session keeps none.
  void LoggedIn(const ostrell::TTransferSettings& AParams);

private:
  struct TPending {
    TRemoteOp Op;
    QPointer<QObject> Context;
    bool HasContext = false;
    TDone Done;
    std::function<bool()> Wanted;
  };

  using TWorker = TSessionWorker<TUploadSocket>;

  void SetState(TState AState);
  void ConnectDone(uint64_t AGeneration, bool AOk, const TFailure& AFailure,
                   const TTransferSettings& AParams);
  void Pump();
  // The answer to the request in flight; ALost when the session could not be repaired for it.
  void RequestDone(uint64_t AGeneration, bool ALost, TRemoteResult AResult);
  void Finish(TPending APending, TRemoteResult AResult);
  void CancelAll(const std::string& AReason, TFailureKind AKind);
  void SessionLost(const std::string& AError, TFailureKind AKind);
  // The watch on the idle connection, and what it found.
  void Watch();
  void WatchDone(uint64_t AGeneration, bool AReplaced, bool ALost, const std::string& AError,
                 TFailureKind AKind);

  std::unique_ptr<TWorker> FWorker;
  // Tells a worker's late answer from the current one: Close and Open move it on.
  uint64_t FGeneration = 0;
  TState FState = TState::Disconnected;
  std::string FHost;
  int32_t FPort = 0;
  std::string FUser;
  std::string FLastError;
  TFailureKind FLastErrorKind = TFailureKind::None;
  std::shared_ptr<const TPeerCheck> FLastPeer;
  bool FLostAfterLogin = false;
  std::deque<TPending> FQueue;
  std::optional<TPending> FCurrent;
  bool FPumpPosted = false;
  TMessageLog* FLog = nullptr;
  QTimer* FWatch;
  bool FWatching = false; // a look at the idle connection is on its way
};

// The words for a failure kind as the window shows them ("login refused", ...).
QString FailureWords(TFailureKind AKind);
// A failure's text on one line: LastError texts may hold line ends ("Socket Error # 111" CR LF
// "Connection refused."), and a server's words may hold anything, shown as ShownName shows
// names.
QString OneLine(const std::string& AText);

} // namespace ostrell
