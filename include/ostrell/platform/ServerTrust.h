#pragma once

#include "ostrell/platform/Exception.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace ostrell {

// Whether a TLS client goes on with a server: the one place where that is decided, for every
// front end. The order is fixed:
//   1. A CA file or a pinned key is strict: that alone decides, nothing else is asked.
//   2. Otherwise the system's store judges the chain and the name.
//   3. Only a chain the store rejects goes to the known_servers file (trust on first use,
//      as ssh's known_hosts): a recorded key is trusted, a server without a record may be
//      accepted once and recorded, and a key other than the recorded one is refused, never
//      asked about.
//
// How a front end uses it (TTlsClientConfig::FirstUse names the file and how to ask):
//   - A terminal program gives an Ask that prompts the person; the connection is then made
//     again after a yes (the question may have outlasted the server's wait for a login).
//   - A program with a window leaves Ask empty. The connect then fails with kind Untrusted,
//     and its TFailure::Peer holds the check: Unknown (show Digest, and on a yes call
//     TKnownServers(Peer->File).Record(Peer->Server, Peer->Digest) and connect again) or
//     Changed (show File and Line; there is nothing to accept). Nothing here blocks or
//     touches a terminal.
//
// known_servers: one line per server, "HOST:PORT sha256/BASE64" (the SHA-256 of the key's
// SubjectPublicKeyInfo, in base64 with its padding; an IPv6 address in brackets). Lines
// starting with "#" and blank lines are kept as they are. A server may have more than one
// line (a key being replaced): any of their keys is trusted. A file that cannot be read, or
// a line that is none of these, is an error naming the file and the line: never "trust all".

// What a check found.
enum class TPeerTrust : uint8_t {
  Trusted,  // the key is the recorded one (or was accepted just now)
  Unknown,  // no record for this server: it may be accepted and recorded
  Changed,  // the server is recorded with another key: refused, never asked
  Declined, // no record, and the person asked said no
};

// One server's key against the known_servers file.
struct TPeerCheck {
  TPeerTrust Trust = TPeerTrust::Unknown;
  std::string Server; // "HOST:PORT" as it is recorded (ServerKeyName)
  std::string Digest; // "sha256/BASE64" of the key the server showed
  std::string Reason; // why the system's store did not vouch for it ("self-signed certificate")
  std::string File;   // the known_servers file that was asked
  // Trusted: the line that records the key; Changed: the first line that records another key
  // for this server (RecordedDigest is that line's). 0 otherwise.
  int Line = 0;
  std::string RecordedDigest;
};

// A TLS refusal that comes from the known_servers file: the check goes with the text, so
// that a front end can show the digest or the file and line.
class ETrustError : public ETlsError {
public:
  explicit ETrustError(TPeerCheck ACheck);
  const TPeerCheck& Check() const { return FCheck; }

private:
  TPeerCheck FCheck;
};

// The text of a check that refuses the server (Unknown, Changed, Declined): one line, which
// names the file and the line of a changed key.
std::string PeerCheckText(const TPeerCheck& ACheck);

// "sha256/BASE64" of a 32-byte SHA-256 digest.
std::string KeyDigestText(std::string_view ASha256);
// True for "sha256/" and 44 base64 characters that hold 32 bytes, padding included.
bool IsKeyDigestText(std::string_view AText);
// "HOST:PORT" as known_servers records a server: a name in lower case, an IP address in its
// usual form, an IPv6 address in brackets ("[::1]:8999"). AHost may come in brackets too.
std::string ServerKeyName(std::string_view AHost, uint16_t APort);

// $XDG_CONFIG_HOME/Ostrell/known_servers, or ~/.config/Ostrell/known_servers (the directory
// of the other settings); empty when neither the variable nor a home directory is known.
std::string DefaultKnownServersFile();

// The known_servers file. Every call reads the file afresh, so that what another program
// recorded meanwhile counts; a missing file holds no records.
class TKnownServers {
public:
  explicit TKnownServers(std::string APath) : FPath(std::move(APath)) {}
  const std::string& Path() const { return FPath; }

  // AServer ("HOST:PORT", as ServerKeyName makes it) showing the key ADigest. Raises
  // Exception ("FILE:LINE: ...", or "FILE: cannot be read: ...") for a file it cannot use.
  TPeerCheck Check(std::string_view AServer, std::string_view ADigest) const;
  // Adds the line "AServer ADigest" (nothing when it is there already), keeping every other
  // line as it was. The file is written beside and renamed over the old one, with the old
  // file's mode, or 0600 for a new one (which servers a user trusts is nobody else's
  // business); the directory is made (0700) when missing. A server recorded with another
  // key is refused (Exception): a changed key is never written over. Raises Exception with
  // the file and the reason when it cannot write.
  void Record(std::string_view AServer, std::string_view ADigest) const;

private:
  std::string FPath;
};

// How a front end takes part in trust on first use.
enum class TFirstUseAnswer : uint8_t { Accept, Decline, CannotAsk };

struct TFirstUse {
  // The known_servers file; empty: no first use, the system's store alone decides.
  std::string KnownServersFile;
  // Record a server without a record, without asking (scripts). A changed key stays refused.
  bool AcceptNew = false;
  // Asked about a server without a record (Trust is Unknown), on the connecting thread and
  // one question at a time. Accept records the key and the connection is made again;
  // Decline refuses it (Declined); CannotAsk (no terminal) refuses it as Unknown. Empty: the
  // connect fails as Unknown, for the front end to ask in its own way.
  std::function<TFirstUseAnswer(const TPeerCheck&)> Ask;
};

// What a connection that the store did not vouch for does next.
enum class TTrustOutcome : uint8_t { GoOn, ConnectAgain };

// The decision after a handshake whose chain the store rejected. Shared by every connection
// of one TLS configuration: its questions come one at a time, a server the person declined
// is not asked about again, and what one connection recorded the next one finds.
class TServerTrust {
public:
  explicit TServerTrust(TFirstUse AFirstUse) : FFirstUse(std::move(AFirstUse)) {}
  bool FirstUse() const { return !FFirstUse.KnownServersFile.empty(); }

  // AServer (ServerKeyName) showed the key ADigest, which the store rejected for AReason.
  // Returns how to go on, or raises ETrustError (Unknown, Changed, Declined) or Exception
  // (a known_servers file that cannot be used, or a key that cannot be recorded).
  TTrustOutcome Decide(const std::string& AServer, const std::string& ADigest,
                       const std::string& AReason);

private:
  TFirstUse FFirstUse;
  std::mutex FMutex; // one question, and one write of the file, at a time
  std::set<std::pair<std::string, std::string>> FDeclined;
};

} // namespace ostrell
