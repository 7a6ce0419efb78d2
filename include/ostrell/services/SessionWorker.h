#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace ostrell {

// One connection's worker: a thread of its own that owns the session's socket and runs the
// work given to it, one piece after the other in the order it was given. A piece of work is
// a callable taking the socket and the worker's stop token; Submit hands its result back
// through a future, Post runs it for what it does (it reports through its own callback).
// The socket runs every exchange on the worker's thread: no thread per request, and no
// event loop or waiting slice on the caller's side.
//
// One stop reaches from the caller to the socket: RequestStop, or the caller's own token
// that the worker was made with, cancels the socket at once, which wakes a read, write or
// connect blocked in the running work. The work still queued then runs against the
// cancelled socket and fails at once (a cancelled socket does not connect again), so every
// future gets its answer and every callback its call. The destructor stops and joins.
//
// TSocket is one of the service clients (TUploadSocket, TDownloadSocket).
template <class TSocket> class TSessionWorker {
public:
  using TWork = std::function<void(TSocket&, std::stop_token)>;

  explicit TSessionWorker(std::unique_ptr<TSocket> ASocket, std::stop_token AStop = {})
      : FSocket(std::move(ASocket)),
        FCancelSocket(FStop.get_token(), [socket = FSocket.get()] { socket->Cancel(); }),
        FForwardStop(std::move(AStop), [this] { FStop.request_stop(); }) {
    FSocket->SetExchangesOnCallingThread(true);
    FThread = std::thread([this] { Run(); });
  }
  ~TSessionWorker() {
    RequestStop();
    {
      std::lock_guard lock(FMutex);
      FClosing = true;
    }
    FWake.notify_all();
    FThread.join();
  }
  TSessionWorker(const TSessionWorker&) = delete;
  TSessionWorker& operator=(const TSessionWorker&) = delete;

  // AWork runs after everything given before it. What it throws is dropped: work given here
  // reports on its own.
  void Post(TWork AWork) {
    {
      std::lock_guard lock(FMutex);
      FQueue.push_back(std::move(AWork));
    }
    FWake.notify_one();
  }

  // AWork runs after everything given before it; its result, or what it threw, comes back
  // through the future.
  template <class F>
  auto Submit(F AWork) -> std::future<std::invoke_result_t<F&, TSocket&, std::stop_token>> {
    using TResult = std::invoke_result_t<F&, TSocket&, std::stop_token>;
    auto promise = std::make_shared<std::promise<TResult>>();
    auto future = promise->get_future();
    auto work = std::make_shared<F>(std::move(AWork));
    Post([promise, work](TSocket& ASocket, std::stop_token AToken) {
      try {
        if constexpr (std::is_void_v<TResult>) {
          (*work)(ASocket, std::move(AToken));
          promise->set_value();
        } else {
          promise->set_value((*work)(ASocket, std::move(AToken)));
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return future;
  }

  // Cancels the socket: the running work's blocked call returns at once, and the work that
  // waits fails without going to the server. Safe from any thread, and more than once.
  void RequestStop() { FStop.request_stop(); }
  bool StopRequested() const { return FStop.stop_requested(); }

private:
  using TCallback = std::stop_callback<std::function<void()>>;

  void Run() {
    for (;;) {
      TWork work;
      {
        std::unique_lock lock(FMutex);
        FWake.wait(lock, [this] { return FClosing || !FQueue.empty(); });
        if (FQueue.empty()) {
          return; // closing, and every piece of work has had its turn
        }
        work = std::move(FQueue.front());
        FQueue.pop_front();
      }
      try {
        work(*FSocket, FStop.get_token());
      } catch (...) {
        // Post's work reports on its own; Submit's has caught what it threw already.
      }
    }
  }

  std::unique_ptr<TSocket> FSocket;
  std::stop_source FStop;
  TCallback FCancelSocket;
  TCallback FForwardStop;
  std::mutex FMutex;
  std::condition_variable FWake;
  std::deque<TWork> FQueue;
  bool FClosing = false;
  std::thread FThread;
};

} // namespace ostrell
