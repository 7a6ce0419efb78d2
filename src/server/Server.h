#pragma once

#include "ostrell/platform/Failure.h"
#include "server/Admission.h"
#include "server/Log.h"
#include "server/LoginGuard.h"
#include "server/RootDir.h"
#include "server/Session.h"
#include "server/StopSignal.h"
#include "server/UniqueFd.h"
#include "server/UploadMarks.h"
#include "server/Users.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace ostrell::server {

struct TServerSettings {
  std::string Host = "127.0.0.1";
  uint16_t Port = CIDefaultPort; // 0: any free port
  int MaxConnections = 64;
  int MaxPreLoginPerAddress = 0; // 0: no limit of its own
  int MaxSessionsPerUser = 48;
  TSessionSettings Session;
  TLoginGuard::TLimits Guard;
  // The window of the log's summary of connections that did not log in (TQuietLog).
  TClock::duration LogWindow = std::chrono::minutes(1);
  // Partials of uploads not written for this long are removed (0: every partial no upload
  // is writing), by a sweep in the background after the server listens, then every
  // SweepInterval and at every reload.
  int PartialMaxAgeHours = 168;
  TClock::duration SweepInterval = std::chrono::hours(1);
  // How each connection's bytes travel (TSessionContext::NewStream); null: plain TCP.
  std::function<std::unique_ptr<IByteStream>()> NewStream;
  // Host and Port above are the plain listener's, unless there is none.
  bool ListenPlain = true;
  // A listener of its own whose connections speak TLS, each through a stream of NewTlsStream.
  // A listener is one or the other, never guessing.
  bool ListenTls = false;
  std::string TlsHost = "127.0.0.1";
  uint16_t TlsPort = 0;
  std::function<std::unique_ptr<IByteStream>()> NewTlsStream;
};

// Listens, and serves every accepted connection on a thread of its own, at most
// MaxConnections at a time, of which at most half (at least one) not yet logged in; who gets
// a place and who makes room is TAdmission's. So peers that never log in cannot take the
// places of those who do.
class TServer {
public:
  TServer(const TRootDir& ARoot, TUserStore& AUsers, TLog& ALog, TServerSettings ASettings);
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // Binds and listens (plain, TLS or both), or says why it cannot.
  TResult<void> Listen();
  // The bound address as "HOST:PORT" (an IPv6 host in brackets), after Listen; empty and 0
  // without that listener.
  std::string Address() const;
  uint16_t Port() const;
  std::string TlsAddress() const;
  uint16_t TlsPort() const;

  // Accepts until Stop; then shuts every connection down and joins their threads.
  void Run();
  // Makes Run return. Only writes a byte to a pipe, so a signal handler may call it.
  void Stop() noexcept;
  // Makes Run call the reload handler on its own thread, and sweep the partials. A signal
  // handler may call it.
  void Reload() noexcept;
  // What Reload runs; set before Run.
  void SetReloadHandler(std::function<void()> AHandler) { FReloadHandler = std::move(AHandler); }

private:
  struct TConnection {
    int Id = 0;
    TUniqueFd Fd; // under FFdMutex: its session closes it, a stop or an eviction shuts it down
    std::thread Thread;
    TStopSignal Stop;
    std::atomic<bool> Evicted{false};
    std::atomic<bool> Ended{false};
    bool Tls = false;
  };

  // A connection accepted that waits for a place (TAdmission's Wait): while one does, the
  // server accepts no other, and the next wait in the kernel's queue in their order.
  struct TNewcomer {
    TUniqueFd Fd;
    sockaddr_storage Peer{};
    bool Tls = false;
  };

  void Accept(int AListen, bool ATls);
  // Serves ANewcomer if it gets a place, drops it if it is turned away; false when it has to
  // wait (it stays in FWaiting).
  bool Admit(TNewcomer ANewcomer);
  void Evict(int AId);
  void Serve(TConnection& AConnection, const std::string& AHost);
  void ShutDownAll();
  void ReapEnded();
  void Sweep();
  void AskForSweep();
  void StopSweeping();

  const TRootDir& FRoot;
  TUserStore& FUsers;
  TLog& FLog;
  TServerSettings FSettings;
  TUploadMarks FMarks;
  TLoginGuard FGuard;
  TAdmission FAdmission;
  TQuietLog FQuiet;
  std::function<void()> FReloadHandler;
  TUniqueFd FListen;
  TUniqueFd FListenTls;
  TUniqueFd FWakeRead;
  TUniqueFd FWakeWrite;
  std::list<TConnection> FConnections; // the list is touched by the thread of Run only
  std::optional<TNewcomer> FWaiting;   // as is this
  TClock::time_point FRetryAt;         // when FWaiting may find a place without OnRoom
  std::mutex FFdMutex;
  int FNextId = 1;
  std::thread FSweeper;
  std::mutex FSweepMutex;
  std::condition_variable FSweepWake;
  bool FSweepAsked = false; // under FSweepMutex
  std::atomic<bool> FSweepStop{false};
};

} // namespace ostrell::server
