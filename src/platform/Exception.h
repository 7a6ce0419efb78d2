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

// Any failure of the TCP client; the message is the text shown to the user.
class ESocketError : public Exception {
public:
  using Exception::Exception;
};

} // namespace ostrell
