#pragma once

#include "ostrell/net/BaseClientSocket.h"
#include "ostrell/platform/Stream.h"
#include "ostrell/platform/Thread.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ostrell {

// Announced size of the data, bytes received so far.
using TNotifyProgress = std::function<void(int64_t ATotalByte, int64_t ARecvByte)>;
// Bytes received so far, whole milliseconds since the data transfer started.
using TNotifySpeed = std::function<void(int64_t ATotalByte, int64_t ATotalTimeMS)>;

class TThreadClientSocket;

// Runs one exchange of a TThreadClientSocket on its own thread.
class TCommandThread : public TThread {
public:
  static constexpr size_t CStackSize = 4 * 1024 * 1024;

  explicit TCommandThread(TThreadClientSocket& AClientSocket);
  ~TCommandThread() override;

  TStrings FRequest;
  TStrings FResponse;
  std::string FCommand;
  std::string FData;

protected:
  void Execute() override;
  TThreadClientSocket& FClientSocket;
};

// Runs a data request of a TThreadClientSocket on its own thread and writes what arrives
// into FDestStream.
class TRecvThread : public TCommandThread {
public:
  explicit TRecvThread(TThreadClientSocket& AClientSocket) : TCommandThread(AClientSocket) {}
  ~TRecvThread() override;

  TStream* FDestStream = nullptr;

protected:
  void Execute() override;
};

// A client socket whose exchanges can run on a background thread while the caller waits;
// a caller on the main thread keeps running main-thread work meanwhile. The background
// thread reports through short methods that run on the main thread.
//
// One threaded call at a time: nothing may start another exchange on the same socket
// before the pending call has returned.
class TThreadClientSocket : public TBaseClientSocket {
public:
  TThreadClientSocket() = default;
  ~TThreadClientSocket() override;

  // One exchange (a request and its response) on a background thread. On success the
  // response lines replace AResponse's content; on failure AResponse is left as it was.
  bool ControlCommandThread(std::string_view ACommand, const TStrings* ARequest,
                            TStrings* AResponse, std::string_view AData);
  // A request answered twice, the second answer announcing "FileSize" bytes, which then
  // arrive as data packets and are written to AStream from its position on. On success
  // AStream is positioned at 0.
  bool RequestDataThread(std::string_view ACommand, const TStrings* ARequest,
                         std::string_view AData, TStream& AStream);

  // Run on the main thread by the background threads.
  void DoSuccessDownload() { FCommandSuccess = true; }
  void DoFailedDownload() { FCommandSuccess = false; }
  void UpdateProgress();
  void UpdateSpeed();

  const TNotifyProgress& OnProgress() const { return FOnProgress; }
  void SetOnProgress(TNotifyProgress AOnProgress) { FOnProgress = std::move(AOnProgress); }
  const TNotifySpeed& OnSpeed() const { return FOnSpeed; }
  void SetOnSpeed(TNotifySpeed AOnSpeed) { FOnSpeed = std::move(AOnSpeed); }

  // Where the two calls above run their exchange: on a thread of their own while the caller
  // waits (the default), or on the calling thread itself, for a caller that is a worker
  // thread already and gains nothing from another (a session's worker). There the progress
  // and speed reports run on the calling thread as well, and nothing runs main-thread work.
  void SetExchangesOnCallingThread(bool AValue) { FOnCallingThread = AValue; }
  bool ExchangesOnCallingThread() const { return FOnCallingThread; }

private:
  friend class TCommandThread;
  friend class TRecvThread;

  // Starts AThread and waits for FNotifyEvent.
  void RunAndWait(TCommandThread& AThread, const TStrings* ARequest, std::string_view ACommand,
                  std::string_view AData);
  // The data request's whole run: the exchange, the second answer, and the data packets
  // into AStream. AReport runs a report where the caller wants it; AStop ends the reading.
  bool RunDataRequest(std::string_view ACommand, const TStrings* ARequest, TStrings& AResponse,
                      std::string_view AData, TStream& AStream,
                      const std::function<void(const std::function<void()>&)>& AReport,
                      const std::function<bool()>& AStop);

  TEvent FNotifyEvent;
  bool FCommandSuccess = false;
  bool FOnCallingThread = false;
  int64_t FTotalByte = 0;
  int64_t FRecvByte = 0;
  int64_t FTotalTimeMS = 0;
  TNotifyProgress FOnProgress;
  TNotifySpeed FOnSpeed;
  std::unique_ptr<TCommandThread> FCommandThread;
  std::unique_ptr<TRecvThread> FRecvThread;
};

} // namespace ostrell
