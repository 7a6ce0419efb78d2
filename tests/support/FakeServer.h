#pragma once

#include "ostrell/platform/NameValue.h"
#include "ostrell/platform/TlsStream.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrell::test {

// One packet as the fake server received it.
struct TFakeRequest {
  int Connection = 0;  // index of the connection, in order of acceptance
  uint8_t Flag = 0;    // the service flag byte that opened the connection
  std::string Command; // value of its "Command" line
  TStrings Lines;      // its header lines
  std::string Payload;
  // With TFakeReply::WaitForNextMS: whether the connection had sent more bytes before this
  // request was answered (the client did not wait for the answer to send its next request).
  bool NextBeforeAnswer = false;
};

// What the fake server does after a request.
struct TFakeReply {
  std::string Send;   // bytes to write back (whole packets, or anything malformed)
  bool Close = false; // close the connection after writing
  bool Stall = false; // write, then neither read nor close until the server stops
  // Written again and again, every TrickleEveryMS, after Send, until the server stops or the
  // peer goes away; nothing is read meanwhile.
  std::string Trickle = {};
  int TrickleEveryMS = 20;
  // Before answering, wait this long at most for the client's next bytes, and note whether
  // they came (TFakeRequest::NextBeforeAnswer).
  int WaitForNextMS = 0;
};

// An in-process server on 127.0.0.1 with an ephemeral port. It records every byte each
// connection sent and answers each packet through a script. Destroying it closes every
// connection and joins every thread.
class TFakeServer {
public:
  using THandler = std::function<TFakeReply(const TFakeRequest&)>;

  // Without a handler every request is answered with "Code=0" and data packets get nothing.
  // With ATls every connection speaks TLS with that (server) configuration first.
  explicit TFakeServer(THandler AHandler = {}, std::shared_ptr<TTlsContext> ATls = {});
  ~TFakeServer();
  TFakeServer(const TFakeServer&) = delete;
  TFakeServer& operator=(const TFakeServer&) = delete;

  uint16_t Port() const { return FPort; }
  int ConnectionCount() const;
  // Every byte connection AConnection sent so far.
  std::string Received(int AConnection) const;
  std::vector<TFakeRequest> Requests() const;
  // Waits (at most AMilliseconds) until APredicate holds; it is re-checked whenever the
  // server receives something or a connection ends.
  bool WaitUntil(const std::function<bool()>& APredicate, int AMilliseconds = 5000) const;
  bool WaitForRequests(size_t ACount, int AMilliseconds = 5000) const;
  // Waits until connection AConnection has ended (the client closed it, or the server did).
  bool WaitForClose(int AConnection, int AMilliseconds = 5000) const;

  // A response packet: "[Response]" and ALines, each ending in CR LF, then APayload.
  static std::string Response(const TStrings& ALines, std::string_view APayload = {});
  static TFakeReply Reply(const TStrings& ALines, std::string_view APayload = {});

private:
  struct TConnection;
  void AcceptLoop();
  void Serve(TConnection& AConnection);

  THandler FHandler;
  std::shared_ptr<TTlsContext> FTls;
  int FListenFd = -1;
  int FWakePipe[2] = {-1, -1};
  uint16_t FPort = 0;
  mutable std::mutex FMutex;
  mutable std::condition_variable FChanged;
  uint64_t FChanges = 0; // counts FChanged's notifications
  bool FStopping = false;
  std::vector<std::unique_ptr<TConnection>> FConnections;
  std::vector<TFakeRequest> FRequests;
  std::thread FAcceptThread;
};

} // namespace ostrell::test
