#pragma once

// What the users file keeps of a password. The login carries the MD5 of the password, and
// that digest is all a client needs to log in: it is the credential. So the file keeps a
// salted, slow hash of it (scrypt), and whoever reads the file learns no password
// equivalent; a guess at a line costs a guesser as much as a login costs the server.
//
//   $scrypt$N=8192,r=8,p=1$SALT$HASH     SALT and HASH in base64 (RFC 4648, "=" optional)
//
// The parameters live in the line, so new lines can get others without the old ones
// changing. Lines of the older form hold the MD5 itself (32 hexadecimal digits); they still
// log in, and a new password replaces them by the new form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrell::server {

struct TScryptParams {
  uint64_t N = 0; // a power of two
  uint32_t R = 0;
  uint32_t P = 0;

  bool operator==(const TScryptParams&) const = default;
};

// What new lines get. One check within about 20 ms, 8 MiB while it runs: in the server's own
// log (scripts/measure-attacks.sh) a check of N=8192 took 10-11 ms (highest 21 ms) on the
// 15-core machine it was chosen on, one of N=16384 21-23 ms (highest 32 ms).
inline constexpr TScryptParams CDefaultScrypt{8192, 8, 1};

class TCredential {
public:
  enum class TForm { Md5, Scrypt };

  // The credential of a users file's second field; nothing when it is neither form, or when
  // its parameters are beyond what the server will spend on one check.
  static std::optional<TCredential> Parse(std::string_view AText);
  // A new credential for the login digest ADigest (the MD5 hex of the password), with a
  // fresh random salt.
  static TCredential Make(std::string_view ADigest, TScryptParams AParams = CDefaultScrypt);

  // True when ADigest (hex, any case) is the login digest this credential was made from.
  // Takes the scrypt's time for that form, whatever ADigest is.
  bool Verify(std::string_view ADigest) const;

  TForm Form() const { return FForm; }
  // Whether Verify costs a slow hash.
  bool IsSlow() const { return FForm == TForm::Scrypt; }
  const TScryptParams& Params() const { return FParams; }
  // As the file holds it.
  const std::string& Text() const { return FText; }

private:
  TForm FForm = TForm::Md5;
  TScryptParams FParams;
  std::string FSalt; // raw bytes
  std::string FHash; // raw bytes; for the MD5 form, the lower-case hex digest
  std::string FText;
};

// The digest as the credential is made from: lower-case hex; nothing when ADigest is not 32
// hexadecimal digits.
std::optional<std::string> NormalDigest(std::string_view ADigest);

} // namespace ostrell::server
