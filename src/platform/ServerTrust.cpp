#include "ostrell/platform/ServerTrust.h"

#include "platform/Convert.h"
#include "platform/LocalDirs.h"
#include "platform/UniqueFd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <openssl/evp.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ostrell {

namespace {

constexpr std::string_view CSDigestPrefix = "sha256/";
constexpr size_t CISha256Size = 32;
constexpr size_t CIBase64Sha256Size = 44;
// Far beyond any list of servers a person keeps: a file larger than this is not one.
constexpr size_t CIKnownServersMaxBytes = 16 * 1024 * 1024;

// The file's bytes; nullopt for a file that does not exist. Raises Exception for one that
// cannot be read.
std::optional<std::string> ReadWhole(const std::string& APath) {
  const TUniqueFd fd(::open(APath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    throw Exception(APath + ": cannot be read: " + SystemErrorText(errno));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
    if (got == 0) {
      return text;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw Exception(APath + ": cannot be read: " + SystemErrorText(errno));
    }
    text.append(buffer, static_cast<size_t>(got));
    if (text.size() > CIKnownServersMaxBytes) {
      throw Exception(APath + ": larger than " + std::to_string(CIKnownServersMaxBytes >> 20) +
                      " MiB, which no list of servers is");
    }
  }
}

bool IsHostNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// "HOST:PORT" of a line as ServerKeyName writes it, or empty with AError saying what is wrong.
std::string ServerOfLine(std::string_view AWord, std::string& AError) {
  const auto fail = [&](std::string AWhat) {
    AError = std::move(AWhat);
    return std::string();
  };
  std::string_view host;
  std::string_view port;
  if (AWord.starts_with('[')) {
    const size_t close = AWord.find(']');
    if (close == std::string_view::npos || close + 1 >= AWord.size() || AWord[close + 1] != ':') {
      return fail("an IPv6 address is written \"[ADDRESS]:PORT\"");
    }
    host = AWord.substr(1, close - 1);
    port = AWord.substr(close + 2);
    unsigned char address[16];
    if (::inet_pton(AF_INET6, std::string(host).c_str(), address) != 1) {
      return fail("\"" + std::string(host) + "\" is no IPv6 address");
    }
  } else {
    const size_t colon = AWord.rfind(':');
    if (colon == std::string_view::npos) {
      return fail("the server is written HOST:PORT");
    }
    host = AWord.substr(0, colon);
    port = AWord.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return fail("an IPv6 address goes in brackets: \"[ADDRESS]:PORT\"");
    }
    if (host.empty() ||
        std::find_if_not(host.begin(), host.end(), IsHostNameCharacter) != host.end()) {
      return fail("\"" + std::string(host) + "\" is no host name");
    }
  }
  uint32_t number = 0;
  for (const char c : port) {
    if (c < '0' || c > '9' || number > 65535) {
      number = 0;
      break;
    }
    number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port.empty() || number == 0 || number > 65535) {
    return fail("\"" + std::string(port) + "\" is no port (1 to 65535)");
  }
  return ServerKeyName(host, static_cast<uint16_t>(number));
}

// What a record line holds.
struct TRecord {
  std::string Server;
  std::string Digest;
  int Line = 0;
};

// Every record of AText; raises Exception "FILE:LINE: ..." at the first line that is none.
std::vector<TRecord> ParseRecords(const std::string& APath, std::string_view AText) {
  std::vector<TRecord> records;
  int number = 0;
  while (!AText.empty()) {
    ++number;
    const size_t end = AText.find('\n');
    const std::string_view line = Trim(AText.substr(0, end));
    AText = end == std::string_view::npos ? std::string_view() : AText.substr(end + 1);
    if (line.empty() || line.starts_with('#')) {
      continue;
    }
    const auto fail = [&](const std::string& AWhat) {
      return Exception(APath + ":" + std::to_string(number) + ": " + AWhat);
    };
    const size_t gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) {
      throw fail("a line is \"HOST:PORT sha256/BASE64\"; this one has no key");
    }
    const std::string_view digest = Trim(line.substr(gap));
    if (digest.find_first_of(" \t") != std::string_view::npos) {
      throw fail("a line is \"HOST:PORT sha256/BASE64\"; this one has more");
    }
    std::string error;
    const std::string server = ServerOfLine(line.substr(0, gap), error);
    if (server.empty()) {
      throw fail(error);
    }
    if (!IsKeyDigestText(digest)) {
      throw fail("\"" + std::string(digest) +
                 "\" is no key digest (sha256/ and 44 base64 characters)");
    }
    records.push_back({server, std::string(digest), number});
  }
  return records;
}

TPeerCheck CheckRecords(const std::string& APath, std::string_view AText, std::string_view AServer,
                        std::string_view ADigest) {
  TPeerCheck check;
  check.Server = AServer;
  check.Digest = ADigest;
  check.File = APath;
  for (const TRecord& record : ParseRecords(APath, AText)) {
    if (record.Server != AServer) {
      continue;
    }
    if (record.Digest == ADigest) {
      check.Trust = TPeerTrust::Trusted;
      check.Line = record.Line;
      check.RecordedDigest = record.Digest;
      return check;
    }
    if (check.Trust != TPeerTrust::Changed) {
      check.Trust = TPeerTrust::Changed;
      check.Line = record.Line;
      check.RecordedDigest = record.Digest;
    }
  }
  return check;
}

} // namespace

ETrustError::ETrustError(TPeerCheck ACheck)
    : ETlsError(TReason::Untrusted, PeerCheckText(ACheck)), FCheck(std::move(ACheck)) {}

std::string PeerCheckText(const TPeerCheck& ACheck) {
  switch (ACheck.Trust) {
  case TPeerTrust::Trusted:
    return "the key of " + ACheck.Server + " is the one " + ACheck.File + ":" +
           std::to_string(ACheck.Line) + " records";
  case TPeerTrust::Unknown:
    return "the server's certificate is not trusted (" + ACheck.Reason + ") and " + ACheck.Server +
           " has no key recorded in " + ACheck.File + "; its key is " + ACheck.Digest;
  case TPeerTrust::Declined:
    return "the key " + ACheck.Digest + " of " + ACheck.Server + " was not accepted";
  case TPeerTrust::Changed:
    return "THE KEY OF " + ACheck.Server + " HAS CHANGED: it is " + ACheck.Digest + ", but " +
           ACheck.File + ":" + std::to_string(ACheck.Line) + " records " + ACheck.RecordedDigest +
           "; someone may be intercepting the connection";
  }
  return {};
}

std::string KeyDigestText(std::string_view ASha256) {
  unsigned char encoded[CIBase64Sha256Size + 1];
  const int length =
      EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(ASha256.data()),
                      static_cast<int>(ASha256.size()));
  return std::string(CSDigestPrefix) +
         std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
}

bool IsKeyDigestText(std::string_view AText) {
  if (!AText.starts_with(CSDigestPrefix)) {
    return false;
  }
  const std::string_view encoded = AText.substr(CSDigestPrefix.size());
  if (encoded.size() != CIBase64Sha256Size || encoded.back() != '=' ||
      encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
                                0) != CIBase64Sha256Size - 1) {
    return false;
  }
  unsigned char decoded[CIBase64Sha256Size];
  if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(encoded.data()),
                      static_cast<int>(encoded.size())) < 0) {
    return false;
  }
  // Only the one spelling of the 32 bytes: the bits below the padding are zero.
  return KeyDigestText(std::string_view(reinterpret_cast<const char*>(decoded), CISha256Size)) ==
         AText;
}

std::string ServerKeyName(std::string_view AHost, uint16_t APort) {
  if (AHost.size() >= 2 && AHost.front() == '[' && AHost.back() == ']') {
    AHost = AHost.substr(1, AHost.size() - 2);
  }
  const std::string host(AHost);
  unsigned char address[16];
  char text[INET6_ADDRSTRLEN];
  std::string name;
  if (::inet_pton(AF_INET6, host.c_str(), address) == 1 &&
      ::inet_ntop(AF_INET6, address, text, sizeof text) != nullptr) {
    name = "[" + std::string(text) + "]";
  } else if (::inet_pton(AF_INET, host.c_str(), address) == 1 &&
             ::inet_ntop(AF_INET, address, text, sizeof text) != nullptr) {
    name = text;
  } else {
    name = LowerAscii(host);
  }
  return name + ":" + std::to_string(APort);
}

std::string DefaultKnownServersFile() {
  const std::string config = ConfigDirectory();
  return config.empty() ? std::string() : config + "/known_servers";
}

namespace {

// AServer in the one spelling the records are compared in.
std::string CanonicalServer(std::string_view AServer) {
  std::string error;
  const std::string server = ServerOfLine(AServer, error);
  if (server.empty()) {
    throw Exception("\"" + std::string(AServer) + "\": " + error);
  }
  return server;
}

} // namespace

TPeerCheck TKnownServers::Check(std::string_view AServer, std::string_view ADigest) const {
  const std::string server = CanonicalServer(AServer);
  const std::optional<std::string> text = ReadWhole(FPath);
  return CheckRecords(FPath, text.value_or(std::string()), server, ADigest);
}

void TKnownServers::Record(std::string_view AServer, std::string_view ADigest) const {
  const std::string server = CanonicalServer(AServer);
  if (!IsKeyDigestText(ADigest)) {
    throw Exception("\"" + std::string(ADigest) + "\" is no key digest");
  }
  // A file that is a link to another (a dotfile repository's) is written where it lives.
  const std::string path = FollowedLink(FPath);
  const std::string dir = DirectoryOf(path);
  if (const std::string failed = MakeDirectories(dir); !failed.empty()) {
    throw Exception(failed);
  }
  // Two programs that record at once: the second reads what the first wrote.
  const TUniqueFd dirLock(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirLock.Valid() || ::flock(dirLock.Get(), LOCK_EX) != 0) {
    throw Exception("cannot lock the directory " + dir + ": " + SystemErrorText(errno));
  }
  const std::optional<std::string> old = ReadWhole(path);
  const std::string text = old.value_or(std::string());
  const TPeerCheck check = CheckRecords(FPath, text, server, ADigest);
  if (check.Trust == TPeerTrust::Trusted) {
    return;
  }
  if (check.Trust == TPeerTrust::Changed) {
    throw Exception(FPath + ":" + std::to_string(check.Line) + " records another key for " +
                    server + "; it is not written over");
  }
  std::string updated = text;
  if (!updated.empty() && updated.back() != '\n') {
    updated += '\n';
  }
  updated += server + " " + std::string(ADigest) + "\n";
  // Which servers a user trusts is nobody else's business: a new file is the owner's alone.
  if (const std::string failed = ReplaceFile(path, updated, 0600); !failed.empty()) {
    throw Exception(failed);
  }
}

TTrustOutcome TServerTrust::Decide(const std::string& AServer, const std::string& ADigest,
                                   const std::string& AReason) {
  const TKnownServers known(FFirstUse.KnownServersFile);
  const std::lock_guard lock(FMutex);
  TPeerCheck check = known.Check(AServer, ADigest);
  check.Reason = AReason;
  switch (check.Trust) {
  case TPeerTrust::Trusted:
    return TTrustOutcome::GoOn;
  case TPeerTrust::Changed:
  case TPeerTrust::Declined:
    throw ETrustError(std::move(check));
  case TPeerTrust::Unknown:
    break;
  }
  if (FDeclined.count({AServer, ADigest}) != 0) {
    check.Trust = TPeerTrust::Declined;
    throw ETrustError(std::move(check));
  }
  if (FFirstUse.AcceptNew) {
    known.Record(AServer, ADigest);
    return TTrustOutcome::GoOn;
  }
  const TFirstUseAnswer answer = FFirstUse.Ask ? FFirstUse.Ask(check) : TFirstUseAnswer::CannotAsk;
  switch (answer) {
  case TFirstUseAnswer::Accept:
    known.Record(AServer, ADigest);
    return TTrustOutcome::ConnectAgain;
  case TFirstUseAnswer::Decline:
    FDeclined.insert({AServer, ADigest});
    check.Trust = TPeerTrust::Declined;
    throw ETrustError(std::move(check));
  case TFirstUseAnswer::CannotAsk:
    break;
  }
  throw ETrustError(std::move(check));
}

} // namespace ostrell
