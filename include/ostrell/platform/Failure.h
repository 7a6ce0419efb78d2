#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrell {

struct TPeerCheck;

// What kind of failure ended an operation. The kind decides what a front end does next
// (retry, ask for a password, give up) and which exit status a program returns; the text
// says what happened.
enum class TFailureKind : uint8_t {
  None,         // no failure
  Unreachable,  // no connection could be made: refused, host not found, connect time-out
  Network,      // an established connection broke or timed out
  LoginRefused, // the server refused the login
  Refused,      // the server refused the request: missing file or directory, refused name, ...
  Local,        // the local file could not be opened, read or written, disk full; our fault
  Protocol,     // the peer broke the packet rules
  Cancelled,    // the operation was cancelled
  Untrusted     // the server's certificate, host name or key could not be trusted (TLS)
};

// "Unreachable", "Network", ...; "None" for no failure.
std::string_view FailureKindName(TFailureKind AKind);

// Worth another attempt on a fresh connection: only a connection that broke or went silent.
inline bool IsTransient(TFailureKind AKind) {
  return AKind == TFailureKind::Network;
}

// One failure as it travels from the socket up to a front end: what kind it is, the words
// of the layer that failed, and the numbers a front end may act on.
struct TFailure {
  TFailure() = default;
  TFailure(TFailureKind AKind, std::string AText, int AErrno = 0, uint32_t AServerCode = 0)
      : Kind(AKind), Text(std::move(AText)), Errno(AErrno), ServerCode(AServerCode) {}

  TFailureKind Kind = TFailureKind::None;
  std::string Text;
  int Errno = 0;           // the system's error number behind it, where there is one
  uint32_t ServerCode = 0; // the server's result code of a refused request
  // Untrusted by the known_servers file (ServerTrust.h): the server, its key's digest, and
  // for a changed key the file and line of the record. Empty for every other failure.
  std::shared_ptr<const TPeerCheck> Peer;

  explicit operator bool() const { return Kind != TFailureKind::None; }
};

// A failure of this side with its words: what a program's own steps report (a file that
// cannot be read, a setting that cannot be used), the server's and the tools' results.
inline TFailure LocalFailure(std::string AText, int AErrno = 0) {
  return {TFailureKind::Local, std::move(AText), AErrno, 0};
}

// The one reading of a caught exception: a socket's read or write failed (ASocketKind:
// Network, or Unreachable while connecting), a local file could not be opened, read or
// written (Local), an answer held a number that is none (Protocol). Anything else is our
// own fault: Local, with its text, and never tried again.
TFailure FailureOf(const std::exception& AError, TFailureKind ASocketKind = TFailureKind::Network);

// A value, or the failure that stands in its place (a TFailure, or a front end's own report
// that holds one).
template <typename T, typename TError = TFailure> class TResult {
public:
  TResult(T AValue) : FValue(std::move(AValue)) {}
  TResult(TError AFailure) : FFailure(std::move(AFailure)) {}

  bool Ok() const { return FValue.has_value(); }
  explicit operator bool() const { return Ok(); }
  const T& Value() const { return *FValue; }
  T& Value() { return *FValue; }
  const T& operator*() const { return *FValue; }
  const T* operator->() const { return &*FValue; }
  const TError& Failure() const { return FFailure; }

private:
  std::optional<T> FValue;
  TError FFailure;
};

// Done, or the failure.
template <typename TError> class TResult<void, TError> {
public:
  TResult() = default;
  TResult(TError AFailure) : FFailure(std::move(AFailure)), FFailed(true) {}

  bool Ok() const { return !FFailed; }
  explicit operator bool() const { return Ok(); }
  const TError& Failure() const { return FFailure; }

private:
  TError FFailure;
  bool FFailed = false;
};

} // namespace ostrell
