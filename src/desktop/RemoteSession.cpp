#include "desktop/RemoteSession.h"

#include "desktop/MessageLog.h"
#include "desktop/ShownName.h"
#include "ostrell/services/UploadSocket.h"

#include <QMetaObject>
#include <QTimer>
#include <exception>
#include <utility>

namespace ostrell {

namespace {

const std::string CSNotConnected = "Not connected";
const std::string CSDisconnected = "Disconnected";

} // namespace

TRemoteSession::TRemoteSession(QObject* AParent) : QObject(AParent), FWatch(new QTimer(this)) {
  FWatch->setInterval(CIWatchMS);
  connect(FWatch, &QTimer::timeout, this, &TRemoteSession::Watch);
}

TRemoteSession::~TRemoteSession() {
  // Nobody is left to hear about what was pending; the worker's late answers go nowhere.
  FQueue.clear();
  FCurrent.reset();
  FWorker.reset(); // stops the socket, then joins
}

void TRemoteSession::Open(TTransferSettings AParams) {
  Close();
  FHost = AParams.Server;
  FPort = AParams.Port;
  FUser = AParams.UserName;
  FLastError.clear();
  FLastErrorKind = TFailureKind::None;
  FLastPeer.reset();
  FLostAfterLogin = false;
  auto socket = std::make_unique<TUploadSocket>();
  socket->SetConnectTimeoutMS(AParams.ConnectTimeoutMS);
  socket->SetReadTimeoutMS(AParams.ReadTimeoutMS);
  // A server that trickles a listing, or stops taking a request, is given up after the
  // read time-out, not followed for ever.
  socket->SetDeadlinePolicy(TDeadlinePolicy::ByProgress);
  // A session that answered a moment ago is not asked again before the next request; a
  // listing that finds it dead before its answer began is sent once more on a new one.
  socket->SetProbePolicy(AParams.ProbePolicy);
  // Every request is preceded by our own repair (ReconnectAndLogin); a second one inside
  // the request would only double the round trips.
  socket->SetRepairBeforeRequests(false);
  if (AParams.Tls) {
    socket->SetStreamFactory(TlsStreams(AParams.Tls, AParams.Server));
  }
  if (FLog != nullptr) {
    // On the worker's thread; the log takes it from there, and ignores it while it is off.
    socket->SetTraceHook([log = FLog](const TTraceEvent& AEvent) { log->AddTrace(AEvent); });
  }
  FWorker = std::make_unique<TWorker>(std::move(socket));
  SetState(TState::Connecting);
  const uint64_t generation = ++FGeneration;
  FWorker->Post(
      [this, generation, params = std::move(AParams)](TUploadSocket& ASocket, std::stop_token) {
        bool ok = false;
        try {
          ok = ASocket.Connect(params.Server, params.Port) &&
               ASocket.Login(params.UserName, params.Password);
        } catch (const std::exception& e) {
          // Connect and Login report by result; what escapes them is still this attempt's end.
          QMetaObject::invokeMethod(
              this,
              [this, generation, failure = FailureOf(e)] {
                ConnectDone(generation, false, failure, {});
              },
              Qt::QueuedConnection);
          return;
        }
        // The parameters (and so the password) go back only after a login that worked.
        TTransferSettings loggedIn = ok ? params : TTransferSettings{};
        QMetaObject::invokeMethod(
            this,
            [this, generation, ok, failure = ok ? TFailure{} : ASocket.LastFailure(),
             loggedIn = std::move(loggedIn)] { ConnectDone(generation, ok, failure, loggedIn); },
            Qt::QueuedConnection);
      });
}

void TRemoteSession::Close() {
  ++FGeneration;
  // The stop wakes whatever waits on the connection at once, so the join is short; the
  // answers the worker still posts carry an old generation and are dropped.
  FWorker.reset();
  std::optional<TPending> current = std::exchange(FCurrent, std::nullopt);
  CancelAll(CSDisconnected, TFailureKind::Cancelled);
  if (current) {
    Finish(std::move(*current), {{}, false, CSDisconnected, TFailureKind::Cancelled, {}});
  }
  SetState(TState::Disconnected);
  emit BusyChanged(Busy());
}

void TRemoteSession::Run(TRemoteOp AOp, QObject* AContext, TDone ADone,
                         std::function<bool()> AWanted) {
  TPending pending{std::move(AOp), AContext, AContext != nullptr, std::move(ADone),
                   std::move(AWanted)};
  if (FState != TState::Connected && FState != TState::Connecting) {
    // Never at once: the caller may still be setting up what the answer goes to.
    QTimer::singleShot(0, this, [this, pending = std::move(pending)]() mutable {
      Finish(std::move(pending), {{}, false, CSNotConnected, TFailureKind::Cancelled, {}});
    });
    return;
  }
  const bool wasBusy = Busy();
  FQueue.push_back(std::move(pending));
  if (!wasBusy) {
    emit BusyChanged(true);
  }
  Pump();
}

QString TRemoteSession::StatusText() const {
  const QString account = QStringLiteral("%1 to %2:%3")
                              .arg(QString::fromStdString(FUser), QString::fromStdString(FHost))
                              .arg(FPort);
  switch (FState) {
  case TState::Connecting:
    return QStringLiteral("Connecting as %1…").arg(account);
  case TState::Connected:
    return QStringLiteral("Connected as %1").arg(account);
  case TState::Disconnected:
    break;
  }
  if (FLastError.empty()) {
    return QStringLiteral("Not connected");
  }
  const QString why =
      QStringLiteral("%1: %2").arg(FailureWords(FLastErrorKind), OneLine(FLastError));
  if (FLostAfterLogin) {
    return QStringLiteral("Disconnected from %1:%2: %3")
        .arg(QString::fromStdString(FHost))
        .arg(FPort)
        .arg(why);
  }
  return QStringLiteral("Could not connect as %1: %2").arg(account, why);
}

void TRemoteSession::SetState(TState AState) {
  if (FState == AState) {
    return;
  }
  FState = AState;
  if (FState == TState::Connected) {
    FWatch->start();
  } else {
    FWatch->stop();
    FWatching = false;
  }
  if (FLog != nullptr) {
    FLog->Add(FState == TState::Disconnected && !FLastError.empty() ? TLogEntry::TKind::Error
                                                                    : TLogEntry::TKind::Note,
              StatusText());
  }
  emit StateChanged();
}

void TRemoteSession::Watch() {
  if (FState != TState::Connected || Busy() || FWatching) {
    return; // a request looks at the connection itself
  }
  FWatching = true;
  const uint64_t generation = FGeneration;
  FWorker->Post([this, generation](TUploadSocket& ASocket, std::stop_token) {
    // A clean connection is left alone: no byte is sent to find that out.
    bool replaced = false;
    bool lost = false;
    try {
      if (!ASocket.Clean()) {
        ASocket.Disconnect();
        replaced = ASocket.ReconnectAndLogin();
        lost = !replaced;
      }
    } catch (const std::exception& e) {
      const TFailure failure = FailureOf(e);
      QMetaObject::invokeMethod(
          this,
          [this, generation, failure] {
            WatchDone(generation, false, true, failure.Text, failure.Kind);
          },
          Qt::QueuedConnection);
      return;
    }
    QMetaObject::invokeMethod(
        this,
        [this, generation, replaced, lost, error = ASocket.LastError(),
         kind = ASocket.LastErrorKind()] { WatchDone(generation, replaced, lost, error, kind); },
        Qt::QueuedConnection);
  });
}

void TRemoteSession::WatchDone(uint64_t AGeneration, bool AReplaced, bool ALost,
                               const std::string& AError, TFailureKind AKind) {
  if (AGeneration != FGeneration) {
    return;
  }
  FWatching = false;
  if (AReplaced && FLog != nullptr) {
    FLog->Add(TLogEntry::TKind::Note,
              QStringLiteral("The server closed the idle connection; logged in again."));
  }
  if (!ALost) {
    return;
  }
  // What was asked meanwhile waited behind the look; it fails for the same reason.
  std::optional<TPending> current = std::exchange(FCurrent, std::nullopt);
  SessionLost(AError, AKind);
  if (current) {
    Finish(std::move(*current), {{}, false, AError, AKind, {}});
  }
}

void TRemoteSession::ConnectDone(uint64_t AGeneration, bool AOk, const TFailure& AFailure,
                                 const TTransferSettings& AParams) {
  if (AGeneration != FGeneration) {
    return; // Close or a new Open came first
  }
  if (!AOk) {
    // A key the known_servers file does not vouch for: what was checked, for the window to
    // show and, for a new server, to accept.
    FLastPeer = AFailure.Peer;
    SessionLost(AFailure.Text, AFailure.Kind);
    return;
  }
  FLostAfterLogin = true; // from now on a failure ends a session, not an attempt
  emit LoggedIn(AParams);
  if (AGeneration != FGeneration) {
    return; // a receiver closed the session
  }
  SetState(TState::Connected);
  Pump();
}

namespace {

// The request itself, on the worker's thread.
bool Call(TUploadSocket& ASocket, const TRemoteOp& AOp, TStrings& ALines,
          const std::stop_token& AStop) {
  switch (AOp.Kind) {
  case TRemoteOpKind::ListDirs:
    return ASocket.Dir(AOp.Path, ALines);
  case TRemoteOpKind::ListFiles:
    // Each item as the server sent it: FileList turns the first 0x01 into "=", which cuts a
    // name that holds 0x01 itself, and the pane needs the name's every byte to ask for the
    // file again.
    return ASocket.FileItems(AOp.Path, ALines);
  case TRemoteOpKind::CreateDir:
    return ASocket.CreateDir(AOp.Path, AOp.Name);
  case TRemoteOpKind::Custom:
    return AOp.Work && AOp.Work(ASocket, [&AStop] { return AStop.stop_requested(); });
  }
  return false;
}

} // namespace

void TRemoteSession::Pump() {
  if (FState != TState::Connected || FCurrent || FPumpPosted) {
    return;
  }
  // Requests that lost their purpose while they waited end here, unsent.
  while (!FQueue.empty() && FQueue.front().Wanted && !FQueue.front().Wanted()) {
    TPending unwanted = std::move(FQueue.front());
    FQueue.pop_front();
    Finish(std::move(unwanted), {{}, false, "No longer wanted", TFailureKind::Cancelled, {}});
  }
  if (FQueue.empty()) {
    emit BusyChanged(false);
    return;
  }
  FCurrent = std::move(FQueue.front());
  FQueue.pop_front();
  const uint64_t generation = FGeneration;
  FWorker->Post(
      [this, generation, op = FCurrent->Op](TUploadSocket& ASocket, std::stop_token AStop) {
        TRemoteResult result;
        // A connection that has died is replaced and logged in again first; one that cannot be
        // is the session's end.
        bool lost = true;
        try {
          if (ASocket.ReconnectAndLogin()) {
            lost = false;
            result.Ok = Call(ASocket, op, result.Lines, AStop);
          }
          if (!result.Ok) {
            result.Error = ASocket.LastError();
            result.Kind = ASocket.LastErrorKind();
          }
        } catch (const std::exception& e) {
          const TFailure failure = FailureOf(e);
          result.Error = failure.Text;
          result.Kind = failure.Kind;
        }
        QMetaObject::invokeMethod(
            this,
            [this, generation, lost, result = std::move(result)]() mutable {
              RequestDone(generation, lost, std::move(result));
            },
            Qt::QueuedConnection);
      });
}

void TRemoteSession::RequestDone(uint64_t AGeneration, bool ALost, TRemoteResult AResult) {
  if (AGeneration != FGeneration || !FCurrent) {
    return;
  }
  TPending current = std::move(*FCurrent);
  FCurrent.reset();
  if (ALost) {
    // The connection is gone and could not be made again: the session is over.
    const std::string error = AResult.Error;
    const TFailureKind kind = AResult.Kind;
    Finish(std::move(current), std::move(AResult));
    if (AGeneration == FGeneration) {
      SessionLost(error, kind);
    }
    return;
  }
  Finish(std::move(current), std::move(AResult));
  if (AGeneration != FGeneration) {
    return; // the answer's receiver closed the session
  }
  if (!Busy()) {
    emit BusyChanged(false);
    return;
  }
  // The next request starts from the event loop, not from inside this one's callback.
  FPumpPosted = true;
  QTimer::singleShot(0, this, [this] {
    FPumpPosted = false;
    Pump();
  });
}

void TRemoteSession::Finish(TPending APending, TRemoteResult AResult) {
  AResult.Op = std::move(APending.Op);
  if (!APending.Done || (APending.HasContext && APending.Context.isNull())) {
    return;
  }
  APending.Done(AResult);
}

void TRemoteSession::CancelAll(const std::string& AReason, TFailureKind AKind) {
  std::deque<TPending> queue = std::exchange(FQueue, {});
  for (TPending& pending : queue) {
    Finish(std::move(pending), {{}, false, AReason, AKind, {}});
  }
}

void TRemoteSession::SessionLost(const std::string& AError, TFailureKind AKind) {
  ++FGeneration;
  FWorker.reset();
  FLastError = AError;
  FLastErrorKind = AKind;
  // What waited fails for the same reason, not as if the user had cancelled it.
  CancelAll(AError, AKind);
  SetState(TState::Disconnected);
  emit BusyChanged(Busy());
}

QString FailureWords(TFailureKind AKind) {
  switch (AKind) {
  case TFailureKind::None:
    return QStringLiteral("failed");
  case TFailureKind::Unreachable:
    return QStringLiteral("server unreachable");
  case TFailureKind::Network:
    return QStringLiteral("connection lost");
  case TFailureKind::LoginRefused:
    return QStringLiteral("login refused");
  case TFailureKind::Refused:
    return QStringLiteral("refused by the server");
  case TFailureKind::Local:
    return QStringLiteral("local error");
  case TFailureKind::Protocol:
    return QStringLiteral("the server broke the protocol");
  case TFailureKind::Cancelled:
    return QStringLiteral("cancelled");
  case TFailureKind::Untrusted:
    return QStringLiteral("server not trusted");
  }
  return QStringLiteral("failed");
}

QString OneLine(const std::string& AText) {
  std::string text;
  text.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i) {
    if (AText[i] == '\r' && i + 1 < AText.size() && AText[i + 1] == '\n') {
      continue; // CR LF is one line end
    }
    text += AText[i] == '\r' || AText[i] == '\n' ? ' ' : AText[i];
  }
  // A server's words may carry a name, or controls of their own.
  return ShownName(text).trimmed();
}

} // namespace ostrell
