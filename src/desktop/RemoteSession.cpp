#include "desktop/RemoteSession.h"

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

TRemoteSession::TRemoteSession(QObject* AParent) : QObject(AParent) {}

TRemoteSession::~TRemoteSession() {
  // Nobody is left to hear about what was pending.
  FQueue.clear();
  FCurrent.reset();
  if (FSocket) {
    FSocket->Cancel();
  }
  JoinWorker();
}

void TRemoteSession::Open(TTransferSettings AParams) {
  Close();
  if (FState != TState::Disconnected) {
    return; // a request is still unwinding; the user may connect once it has
  }
  FHost = AParams.Server;
  FPort = AParams.Port;
  FUser = AParams.UserName;
  FLastError.clear();
  FLastErrorKind = TFailureKind::None;
  FLostAfterLogin = false;
  FSocket = std::make_unique<TUploadSocket>();
  FSocket->SetConnectTimeoutMS(AParams.ConnectTimeoutMS);
  FSocket->SetReadTimeoutMS(AParams.ReadTimeoutMS);
  // A server that trickles a listing, or stops taking a request, is given up after the
  // read time-out, not followed for ever.
  FSocket->SetDeadlinePolicy(TDeadlinePolicy::ByProgress);
  // A session that answered a moment ago is not asked again before the next request; a
  // listing that finds it dead before its answer began is sent once more on a new one.
  FSocket->SetProbePolicy(AParams.ProbePolicy);
  // Every request is preceded by our own check on the worker thread; a second one on the
  // GUI thread would only double the round trips.
  FSocket->SetRepairBeforeRequests(false);
  SetState(TState::Connecting);
  const uint64_t generation = ++FGeneration;
  TUploadSocket* const socket = FSocket.get();
  StartWorker([this, socket, generation, params = std::move(AParams)] {
    bool ok = false;
    try {
      ok = socket->Connect(params.Server, params.Port) &&
           socket->Login(params.UserName, params.Password);
    } catch (const std::exception& e) {
      // Connect and Login report by result; what escapes them is still this attempt's end.
      QMetaObject::invokeMethod(
          this,
          [this, generation, failure = FailureOf(e)] {
            ConnectDone(generation, false, failure.Text, failure.Kind, {});
          },
          Qt::QueuedConnection);
      return;
    }
    // The parameters (and so the password) go back only after a login that worked.
    TTransferSettings loggedIn = ok ? params : TTransferSettings{};
    QMetaObject::invokeMethod(
        this,
        [this, generation, ok, error = socket->LastError(), kind = socket->LastErrorKind(),
         loggedIn = std::move(loggedIn)] { ConnectDone(generation, ok, error, kind, loggedIn); },
        Qt::QueuedConnection);
  });
}

bool TRemoteSession::Close() {
  ++FGeneration;
  if (FSocket) {
    // Wakes whatever waits on the connection, on the worker or in a request on our stack.
    FSocket->Cancel();
  }
  // Cancel ended the worker's wait, so this join is short; it must not process events,
  // since it may run inside the window's close handler.
  JoinWorker();
  if (FInCall) {
    FEndAfterCall = true;
    CancelAll(CSDisconnected, TFailureKind::Cancelled);
    SetState(TState::Disconnecting);
    return false;
  }
  std::optional<TPending> current = std::exchange(FCurrent, std::nullopt);
  FSocket.reset();
  CancelAll(CSDisconnected, TFailureKind::Cancelled);
  if (current) {
    Finish(std::move(*current), {{}, false, CSDisconnected, TFailureKind::Cancelled, {}});
  }
  SetState(TState::Disconnected);
  emit BusyChanged(Busy());
  return true;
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
  case TState::Disconnecting:
    return QStringLiteral("Disconnecting from %1:%2…")
        .arg(QString::fromStdString(FHost))
        .arg(FPort);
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

void TRemoteSession::StartWorker(std::function<void()> AWork) {
  JoinWorker();
  FWorker = std::thread(std::move(AWork));
}

void TRemoteSession::JoinWorker() {
  if (FWorker.joinable()) {
    FWorker.join();
  }
}

void TRemoteSession::SetState(TState AState) {
  if (FState == AState) {
    return;
  }
  FState = AState;
  emit StateChanged();
}

void TRemoteSession::ConnectDone(uint64_t AGeneration, bool AOk, const std::string& AError,
                                 TFailureKind AKind, const TTransferSettings& AParams) {
  if (AGeneration != FGeneration) {
    return; // Close or a new Open came first
  }
  JoinWorker();
  if (!AOk) {
    SessionLost(AError, AKind);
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
  TUploadSocket* const socket = FSocket.get();
  StartWorker([this, socket, generation] {
    bool ok = false;
    std::string error;
    TFailureKind kind = TFailureKind::None;
    try {
      ok = socket->ReconnectAndLogin();
      error = socket->LastError();
      kind = socket->LastErrorKind();
    } catch (const std::exception& e) {
      const TFailure failure = FailureOf(e);
      error = failure.Text;
      kind = failure.Kind;
    }
    QMetaObject::invokeMethod(
        this, [this, generation, ok, error, kind] { ProbeDone(generation, ok, error, kind); },
        Qt::QueuedConnection);
  });
}

void TRemoteSession::ProbeDone(uint64_t AGeneration, bool AOk, const std::string& AError,
                               TFailureKind AKind) {
  if (AGeneration != FGeneration || !FCurrent) {
    return;
  }
  JoinWorker();
  if (!AOk) {
    // The connection is gone and could not be made again: the session is over.
    TPending current = std::move(*FCurrent);
    FCurrent.reset();
    Finish(std::move(current), {{}, false, AError, AKind, {}});
    SessionLost(AError, AKind);
    return;
  }
  TRemoteResult result;
  FInCall = true;
  try {
    result.Ok = Call(FCurrent->Op, result.Lines);
    if (!result.Ok) {
      result.Error = FSocket->LastError();
      result.Kind = FSocket->LastErrorKind();
    }
  } catch (const std::exception& e) {
    const TFailure failure = FailureOf(e);
    result.Ok = false;
    result.Error = failure.Text;
    result.Kind = failure.Kind;
  }
  FInCall = false;
  TPending current = std::move(*FCurrent);
  FCurrent.reset();
  if (FEndAfterCall) {
    // Close ran while the request was on our stack; now the socket can go.
    FEndAfterCall = false;
    FSocket.reset();
    Finish(std::move(current), {{}, false, CSDisconnected, TFailureKind::Cancelled, {}});
    SetState(TState::Disconnected);
    emit BusyChanged(Busy());
    return;
  }
  Finish(std::move(current), std::move(result));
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

bool TRemoteSession::Call(const TRemoteOp& AOp, TStrings& ALines) {
  switch (AOp.Kind) {
  case TRemoteOpKind::ListDirs:
    return FSocket->Dir(AOp.Path, ALines);
  case TRemoteOpKind::ListFiles:
    // Each item as the server sent it: FileList turns the first 0x01 into "=", which cuts a
    // name that holds 0x01 itself, and the pane needs the name's every byte to ask for the
    // file again.
    return FSocket->FileItems(AOp.Path, ALines);
  case TRemoteOpKind::CreateDir:
    return FSocket->CreateDir(AOp.Path, AOp.Name);
  case TRemoteOpKind::DeleteDir:
    return FSocket->DeleteDir(AOp.Path, AOp.Name);
  case TRemoteOpKind::DeleteFiles:
    return FSocket->DeleteFile(AOp.Path, AOp.Names);
  case TRemoteOpKind::Custom:
    return AOp.Work && AOp.Work(*FSocket, [this] { return FEndAfterCall; });
  }
  return false;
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
  FSocket.reset();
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
