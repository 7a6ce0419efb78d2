/*
 * Runs the openssl command line tool to fill a temporary directory with keys and certificates,
 * then hands out their paths and key digests. The constructor does all the generating, and the
 * accessors only build paths or read the finished files. TestCertificates() shares one set, so the
 * cost is paid once per process.
 */
#include "support/TestCertificates.h"

#include "ostrell/platform/TlsStream.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace ostrell::test {

TTestCertificates::TTestCertificates() {
  const std::string d = FDir.Path().string() + "/";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(d + "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2";
  const auto ca = [&](const std::string& AName) {
    return "openssl req -x509" + ec + " -keyout " + d + AName + ".key -out " + d + AName +
           ".pem -subj /CN=" + AName +
           " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign";
  };
  const auto signedBy = [&](const std::string& AName, const std::string& ACa) {
    return "openssl req" + ec + " -keyout " + d + AName + ".key -out " + d + AName +
           ".csr -subj /CN=" + AName + " && openssl x509 -req -in " + d + AName + ".csr -CA " + d +
           ACa + ".pem -CAkey " + d + ACa + ".key -CAcreateserial -out " + d + AName +
           ".pem -days 2 -extfile " + d + "ext.cnf";
  };
  // Order matters: signedBy reads the CA's .pem and .key, so each CA precedes the certificate it
  // signs.
  const std::string commands[] = {
      ca("ca"),
      signedBy("server", "ca"),
      ca("other-ca"),
      signedBy("other", "other-ca"),
      "openssl req -x509" + ec + " -keyout " + d + "self.key -out " + d +
          "self.pem -subj /CN=self -addext subjectAltName=IP:127.0.0.1",
  };
  for (const std::string& command : commands) {
    // The parentheses make the redirection cover both halves of an && command. After one failure,
    // FMade short-circuits the remaining commands.
    FMade = FMade && std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
  }
}

std::string TTestCertificates::File(const std::string& AName) const {
  return FDir.Path().string() + "/" + AName;
}

std::string TTestCertificates::KeyDigest(const std::string& AName) const {
  return KeySha256OfCertificateFile(File(AName + ".pem"));
}

std::string TTestCertificates::RecordedDigest(const std::string& AName) const {
  const std::string hex = KeyDigest(AName);
  std::string bytes;
  // Each pair of hex digits becomes one byte, so "0a" gives 10; an unpaired last digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return KeyDigestText(bytes);
}

const TTestCertificates& TestCertificates() {
  // Built on the first call, and destroyed at normal program exit together with its directory.
  static const TTestCertificates certificates;
  return certificates;
}

} // namespace ostrell::test
