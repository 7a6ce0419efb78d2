#pragma once

#include "support/TestFiles.h"

#include <string>

namespace ostrell::test {

// Certificates made at test time with the openssl tool, in a directory of their own:
//   ca.pem/ca.key        a CA
//   server.pem/.key      a server certificate that CA signed for IP 127.0.0.1 and "localhost"
//   self.pem/.key        a self-signed certificate for 127.0.0.1
//   other-ca.pem         a second CA, and other.pem/.key, a server certificate it signed
class TTestCertificates {
public:
  TTestCertificates();
  // False when the openssl tool could not make them (the tests that need them skip).
  bool Made() const { return FMade; }
  std::string File(const std::string& AName) const;
  // The hexadecimal SHA-256 of the key of the certificate AName (as --pin-sha256 takes it).
  std::string KeyDigest(const std::string& AName) const;
  // The same digest as known_servers records it: "sha256/BASE64".
  std::string RecordedDigest(const std::string& AName) const;

private:
  TTempDir FDir;
  bool FMade = true;
};

// One set for the whole test program.
const TTestCertificates& TestCertificates();

} // namespace ostrell::test
