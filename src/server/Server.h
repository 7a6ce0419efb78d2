#pragma once

#include "server/Log.h"
#include "server/LoginGuard.h"
#include "server/RootDir.h"
#include "server/Session.h"
#include "server/StopSignal.h"
#include "server/UniqueFd.h"
#include "server/UploadMarks.h"
#include "server/Users.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ostrell::server {

struct TServerSettings {
  std::string Host = "127.0.0.1";
  uint16_t Port = 8999; // 0: any free port
  int MaxConnections = 64;
  TSessionSettings Session;
  TLoginGuard::TLimits Guard;
};

// Listens, and serves every accepted connection on a thread of its own, at most
// MaxConnections at a time, of which at most half (at least one) not yet logged in: a
// connection beyond either is closed as soon as it is accepted. So peers that never log in
// cannot take the places of those who do.
class TServer {
public:
  TServer(const TRootDir& ARoot, TUserStore& AUsers, TLog& ALog, TServerSettings ASettings);
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // Binds and listens; false with the reason in AError.
  bool Listen(std::string& AError);
  // The bound address as "HOST:PORT" (an IPv6 host in brackets), after Listen.
  std::string Address() const;
  uint16_t Port() const;

  // Accepts until Stop; then shuts every connection down and joins their threads.
  void Run();
  // Makes Run return. Only writes a byte to a pipe, so a signal handler may call it.
  void Stop() noexcept;
  // Makes Run call the reload handler on its own thread. A signal handler may call it.
  void Reload() noexcept;
  // What Reload runs; set before Run.
  void SetReloadHandler(std::function<void()> AHandler) { FReloadHandler = std::move(AHandler); }

private:
  struct TConnection {
    TUniqueFd Fd; // under FFdMutex: its session closes it, a stop shuts it down
    std::thread Thread;
    std::atomic<bool> Ended{false};
  };

  void Accept();
  bool HasRoom(int AId, const std::string& APeer);
  void Serve(TConnection& AConnection, int AId, const std::string& APeer);
  void ShutDownAll();
  void ReapEnded();

  const TRootDir& FRoot;
  TUserStore& FUsers;
  TLog& FLog;
  TServerSettings FSettings;
  TUploadMarks FMarks;
  TLoginGuard FGuard;
  TStopSignal FStopping;
  std::function<void()> FReloadHandler;
  TUniqueFd FListen;
  TUniqueFd FWakeRead;
  TUniqueFd FWakeWrite;
  std::list<TConnection> FConnections; // the list is touched by the thread of Run only
  std::mutex FFdMutex;
  std::atomic<int> FActive{0};
  std::atomic<int> FNotLoggedIn{0};
  int FNextId = 1;
  // Refused connections are logged at most once a second, with how many there were.
  int FRefusedUnlogged = 0;
  TClock::time_point FLastRefusalLog{};
};

} // namespace ostrell::server
