#pragma once

#include "ostrell/net/BaseClientSocket.h"
#include "ostrell/platform/TcpClient.h"
#include "ostrell/platform/TlsStream.h"
#include "ostrell/protocol/DefineUnit.h"
#include "ostrell/services/ServiceSocket.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace ostrell {

// The defaults of every front end and of the library, in one place (the port and the
// packet size of 0 are the protocol's, in DefineUnit.h).
inline constexpr uint32_t CIDefaultConnectTimeoutMS = CIConnectTimeoutMS;
inline constexpr uint32_t CIDefaultReadTimeoutMS = CI_READTIMEOUT;
// What our programs send per data packet unless told otherwise.
inline constexpr uint32_t CIProgramPacketSize = 131072;
inline constexpr uint16_t CIDefaultAttemptCount = 3;
inline constexpr uint16_t CIDefaultAttemptIntervalMS = 15000;

// When a job tries again. The default is the plain loop: every failed attempt, whatever its
// kind, is followed by the counted-down pause and the next attempt, up to AttemptCount, and
// the pause runs after the last attempt too. Programs that show their user an honest outcome
// set both: a wrong password or a missing file does not get better by waiting, and a pause
// that promises an attempt that never comes is a lie.
struct TRetryPolicy {
  // Only a broken or silent connection (TFailureKind::Network) is tried again; any other
  // failure ends the job at once.
  bool RetryOnlyTransient = false;
  // No countdown after the last permitted attempt.
  bool NoCountdownAfterLastAttempt = false;
};

// Where to connect, as whom, and how a transfer goes: the one record that a front end fills
// from its own options and hands down whole, to a job, the facade or the queue.
struct TTransferSettings {
  std::string Server = "127.0.0.1";
  int32_t Port = CIDefaultPort;
  std::string UserName;
  std::string Password;
  uint32_t ConnectTimeoutMS = CIDefaultConnectTimeoutMS;
  uint32_t ReadTimeoutMS = CIDefaultReadTimeoutMS;
  // How the waits of a connection are bounded; our programs choose ByProgress.
  TDeadlinePolicy DeadlinePolicy = TDeadlinePolicy::PerCall;
  // When a session is asked whether it is alive before a request; our programs choose
  // WhenQuiet, which spares a round trip per request.
  TProbePolicy ProbePolicy = TProbePolicy::BeforeEveryRequest;
  // Bytes per data packet; 0 stands for CIFallbackPacketSize.
  uint32_t PacketSize = 0;
  uint16_t AttemptCount = CIDefaultAttemptCount;
  uint16_t AttemptIntervalMS = CIDefaultAttemptIntervalMS;
  TRetryPolicy RetryPolicy;
  // Follow symbolic links met below a download's target root.
  bool FollowTargetLinks = false;
  // TLS under every connection, made with this configuration and checked against Server;
  // none: plain TCP. Made once by the front end and shared by every connection.
  std::shared_ptr<TTlsContext> Tls;
  // Watches every request and answer of the connections made with these settings (see
  // TBaseClientSocket::SetTraceHook); called on the threads that run them. Unset: nothing.
  TTraceHook Trace;
};

// How a connection to AServer carries its bytes through TLS with AContext.
inline TBaseClientSocket::TStreamFactory TlsStreams(std::shared_ptr<TTlsContext> AContext,
                                                    std::string AServer) {
  return [context = std::move(AContext), server = std::move(AServer)] {
    return std::make_unique<TTlsStream>(context, server);
  };
}

} // namespace ostrell
