#pragma once

#include <cstdint>
#include <string_view>

namespace ostrell {

// What kind of failure ended an operation, beside its text in LastError. The kind decides
// what a front end does next (retry, ask for a password, give up) and which exit status a
// program returns; the text says what happened.
enum class TFailureKind : uint8_t {
  None,         // no failure
  Unreachable,  // no connection could be made: refused, host not found, connect time-out
  Network,      // an established connection broke or timed out
  LoginRefused, // the server refused the login
  Refused,      // the server refused the request: missing file or directory, refused name, ...
  Local,        // the local file could not be opened, read or written, disk full
  Protocol,     // the peer broke the packet rules
  Cancelled     // the operation was cancelled
};

// "Unreachable", "Network", ...; "None" for no failure.
std::string_view FailureKindName(TFailureKind AKind);

// Worth another attempt on a fresh connection: only a connection that broke or went silent.
inline bool IsTransient(TFailureKind AKind) {
  return AKind == TFailureKind::Network;
}

} // namespace ostrell
