#pragma once

#include "server/Log.h"
#include "server/RootDir.h"
#include "server/Session.h"
#include "server/UniqueFd.h"
#include "server/UploadMarks.h"
#include "server/Users.h"

#include <atomic>
#include <cstdint>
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
  int IdleTimeoutMS = 120000;
};

// Listens, and serves every accepted connection on a thread of its own, at most
// MaxConnections at a time: a connection beyond that is closed as soon as it is accepted.
class TServer {
public:
  TServer(const TRootDir& ARoot, const TUsers& AUsers, TLog& ALog, TServerSettings ASettings);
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

private:
  struct TConnection {
    TUniqueFd Fd; // under FFdMutex: its session closes it, a stop shuts it down
    std::thread Thread;
    std::atomic<bool> Ended{false};
  };

  void Accept();
  void Serve(TConnection& AConnection, int AId);
  void ShutDownAll();
  void ReapEnded();

  const TRootDir& FRoot;
  const TUsers& FUsers;
  TLog& FLog;
  TServerSettings FSettings;
  TUploadMarks FMarks;
  TUniqueFd FListen;
  TUniqueFd FWakeRead;
  TUniqueFd FWakeWrite;
  std::list<TConnection> FConnections; // the list is touched by the thread of Run only
  std::mutex FFdMutex;
  std::atomic<int> FActive{0};
  int FNextId = 1;
};

} // namespace ostrell::server
