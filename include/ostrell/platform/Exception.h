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

} // namespace ostrell
