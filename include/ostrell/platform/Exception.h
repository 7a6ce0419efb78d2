#pragma once

#include <stdexcept>
#include <string>

namespace ostrell {

// Root of the exceptions that this code raises on purpose. Everything else reports by a
// Boolean result and a LastError text.
class Exception : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A text that should have been a number: "\"abc\" is an invalid integer".
class EConvertError : public Exception {
public:
  using Exception::Exception;
};

// A local file that could not be opened: "Unable to open file \"name\"".
class EFOpenError : public Exception {
public:
  using Exception::Exception;
};

// A local file that did not take every byte: "Write error on NAME: REASON".
class EWriteError : public Exception {
public:
  using Exception::Exception;
};

// Any failure of the TCP client; the message is the text shown to the user, and the
// system's error number is kept beside it where one caused the failure.
class ESocketError : public Exception {
public:
  explicit ESocketError(const std::string& AText, int AErrno = 0)
      : Exception(AText), FErrno(AErrno) {}
  int Errno() const { return FErrno; }

private:
  int FErrno;
};

// A TLS handshake that failed: the server could not be trusted (its chain, its name or its
// key), the peer does not speak TLS, or the handshake broke off or stalled. ConnectAgain is
// no failure: a person accepted the server's key just now, and the connection is made anew
// (the client's own connect does that, once).
class ETlsError : public ESocketError {
public:
  enum class TReason { Untrusted, NotTls, Failed, ConnectAgain };
  ETlsError(TReason AReason, const std::string& AText) : ESocketError(AText), FReason(AReason) {}
  TReason Reason() const { return FReason; }

private:
  TReason FReason;
};

} // namespace ostrell
