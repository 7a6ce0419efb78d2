#pragma once

#include "cli/CliOptions.h"
#include "cli/Outcome.h"
#include "ostrell/jobs/filetransopera.h"
#include "ostrell/net/BaseClientSocket.h"
#include "ostrell/platform/Thread.h"
#include "ostrell/services/ServiceSocket.h"

#include <csignal>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrell {
class TServiceSocket;
class TUploadSocket;
class TDownloadSocket;
} // namespace ostrell

namespace ostrell::cli {

// What every command of ostrell-cli that talks to the server shares: the signal that ends a
// run in order, the connections it makes itself, and stderr.

// How often the pumps redraw while nothing else happens.
constexpr int CPumpMS = 100;

// True once SIGINT or SIGTERM has come while a TSignalCatch lives.
bool Interrupted();
// The run's one stop: requested as soon as SIGINT or SIGTERM has come while a TSignalCatch
// lives. What hangs a std::stop_callback on it (a socket's cancel, a queue's, a wake of the
// main thread) runs at once, on the catch's own thread.
std::stop_token InterruptToken();

// Catches SIGINT and SIGTERM while it lives, so that the prompt, a request and a transfer can
// end in order; outside of those the default (ending the process) is right. No SA_RESTART:
// a read from the terminal must return when a signal arrives. A thread of its own sleeps in
// a read of the pipe the handler writes to and turns a signal into InterruptToken's stop.
class TSignalCatch {
public:
  TSignalCatch();
  ~TSignalCatch();
  TSignalCatch(const TSignalCatch&) = delete;
  TSignalCatch& operator=(const TSignalCatch&) = delete;

private:
  static constexpr int CSignals[] = {SIGINT, SIGTERM};
  struct sigaction FSaved[std::size(CSignals)]{};
  std::thread FListener;
};

// The logged-in session a command's question opened, kept for its transfer job, so that one
// connection carries both. Holds at most one session of each service.
class TKeptSession final : public ISessionKeeper {
public:
  TKeptSession();
  ~TKeptSession() override;
  TKeptSession(const TKeptSession&) = delete;
  TKeptSession& operator=(const TKeptSession&) = delete;

  std::unique_ptr<TUploadSocket> TakeUploadSession() override;
  std::unique_ptr<TDownloadSocket> TakeDownloadSession() override;
  void KeepSession(std::unique_ptr<TUploadSocket> ASession) override;
  void KeepSession(std::unique_ptr<TDownloadSocket> ASession) override;

private:
  std::mutex FMutex;
  std::unique_ptr<TUploadSocket> FUpload;
  std::unique_ptr<TDownloadSocket> FDownload;
};

// Cancels a socket as soon as a signal has come (InterruptToken), while the main thread is
// blocked in the socket's connect or read: a server that never answers must not hold Ctrl+C
// up until a time-out.
class TInterruptWatch {
public:
  explicit TInterruptWatch(TBaseClientSocket& ASocket);

private:
  std::stop_callback<std::function<void()>> FCancel;
};

// Sessions opened on threads of their own while the command does other work (a tree's
// preparation or walk), ready for its queue: over a long round trip their connects cost
// nothing then. Each sends its login without waiting (OpenSession with ALoginAhead): the answer
// comes with that of the session's first request. A signal cancels those still opening; so does the
// destructor, which waits for every thread. TSocket is TUploadSocket or TDownloadSocket.
template <typename TSocket> class TSessionOpener {
public:
  TSessionOpener(const TCliOptions& AOptions, const std::string& APassword, size_t ACount);
  ~TSessionOpener();
  TSessionOpener(const TSessionOpener&) = delete;
  TSessionOpener& operator=(const TSessionOpener&) = delete;

  // Waits until every opening has ended; the sessions that connected and sent their login
  // (one that failed is left out: the queue opens its own, and says why when that fails
  // too). A refused login shows on the session's first request, as the queue's own would.
  std::vector<std::unique_ptr<TSocket>> Take();

private:
  void Join();

  std::vector<std::unique_ptr<TSocket>> FSockets; // made before any thread starts
  std::vector<char> FOpened;                      // one per socket, its thread's only
  std::vector<std::thread> FThreads;
  std::optional<std::stop_callback<std::function<void()>>> FCancelOnInterrupt;
};

void WriteError(std::string_view AText);
size_t TerminalWidth();

// The limits the options set, on a connection the tool makes itself.
void Configure(TServiceSocket& ASocket, const TCliOptions& AOptions);

// -v: each request and answer on stderr, "12:00:01.250 > Login UserName=alice Password=***",
// "12:00:01.262 < Login code 0 (12 ms)"; a listing's names counted, not shown. Safe to call
// from every thread.
TTraceHook VerboseTrace();
// One such line, after AClock.
std::string TraceLine(const TTraceEvent& AEvent, std::string_view AClock);

// Connects and logs in, or what went wrong. With ALoginAhead the login is sent and not
// waited for: the first request's read takes its answer first (TServiceSocket::LoginAhead),
// so the session costs the connect alone before its first request, and a refused login
// fails that request, with FailedAtGate set.
TResult<void> OpenSession(TServiceSocket& ASocket, const TCliOptions& AOptions,
                          const std::string& APassword, bool ALoginAhead = false);

// The report of a failure of OpenSession: a login that breaks the packet rules was the
// server's first answer (the connect itself reads nothing), so whatever listens there does
// not speak the protocol.
TFailureReport SessionReport(const TFailure& AFailure);

// Whether the server directory APath exists, asked as cp and scp ask before they copy: by
// listing the directories of its parent (the root always exists). A parent that the server
// refuses to list holds no such directory; the session's failure otherwise.
TResult<bool> IsRemoteDirectory(TServiceSocket& ASession, const std::string& APath);

} // namespace ostrell::cli
