/*
 * Turns the stored text of an account into a credential and checks login digests against it. The
 * text is either the 32-digit hex digest itself or an scrypt prefix followed by parameters, salt
 * and hash, split by dollar signs. TCredential::Parse reads both forms; Make builds the scrypt
 * form from a digest with a fresh salt and writes text that Parse can read back. What gets hashed
 * is the lower-case digest from NormalDigest, so Make and Verify must both go through it or their
 * hashes would not agree. Allowed bounds the cost in Parse and Make before any parameters are
 * kept.
 */
#include "server/Credential.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace ostrell::server {

namespace {

constexpr std::string_view CSScryptPrefix = "$scrypt$";
// Counted in hex characters, not bytes.
constexpr size_t CDigestLength = 32;
// The salt and hash lengths apply to what Make writes; Parse accepts a range of lengths.
constexpr size_t CSaltLength = 16;
constexpr size_t CHashLength = 32;
// What one check may cost at most: a line beyond it is refused when the file is read, so a
// mistyped N cannot make every login of an account take minutes or the server's memory.
constexpr uint64_t CMaxScryptMemory = 256ull * 1024 * 1024;
constexpr uint64_t CMaxScryptN = 1ull << 20;
constexpr uint32_t CMaxScryptR = 64;
// p needs a cap of its own: it multiplies the time of a check but adds only 128 * r bytes per step
// to MemoryOf, so the memory limit hardly holds it back.
constexpr uint32_t CMaxScryptP = 16;

// ---- Base64 (RFC 4648, standard alphabet), written without padding ----------------------

std::string ToBase64(std::string_view ABytes) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes after the text. A 16-byte salt takes
  // 24 characters plus the NUL, and 22 are left once the padding is gone.
  std::string text(4 * ((ABytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(ABytes.data()),
                                     static_cast<int>(ABytes.size()));
  text.resize(static_cast<size_t>(length));
  while (!text.empty() && text.back() == '=') {
    text.pop_back();
  }
  return text;
}

bool IsBase64Letter(char AChar) {
  return (AChar >= 'A' && AChar <= 'Z') || (AChar >= 'a' && AChar <= 'z') ||
         (AChar >= '0' && AChar <= '9') || AChar == '+' || AChar == '/';
}

std::optional<std::string> FromBase64(std::string_view AText) {
  // Padding may be full, partial or absent: "QQ==", "QQ=" and "QQ" all become "QQ". After a
  // complete group the loop stops with one "=" left, as in "QUJD=", and the letter check refuses
  // it.
  while (!AText.empty() && AText.back() == '=' && AText.size() % 4 != 1) {
    AText.remove_suffix(1);
  }
  // EVP_DecodeBlock would skip blanks and take "=" anywhere: the letters are checked here.
  for (const char c : AText) {
    if (!IsBase64Letter(c)) {
      return std::nullopt;
    }
  }
  // One letter beyond whole groups of four carries only 6 bits, too few for a byte.
  if (AText.empty() || AText.size() % 4 == 1) {
    return std::nullopt;
  }
  // 22 letters need 2 signs and 43 need 1; the outer remainder turns 4 into 0 when the groups are
  // already whole.
  const size_t padding = (4 - AText.size() % 4) % 4;
  std::string padded(AText);
  padded.append(padding, '=');
  std::string bytes(padded.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(padded.data()),
                                     static_cast<int>(padded.size()));
  if (length < 0) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts each padding sign as a zero byte: 24 characters give 18 bytes, of which
  // 16 are real.
  bytes.resize(static_cast<size_t>(length) - padding);
  // Only one text stands for the bytes: bits beyond them in the last letter must be zero.
  if (ToBase64(bytes) != AText) {
    // "QR" ends here: it decodes to the same byte as "QQ" and is written back as "QQ".
    return std::nullopt;
  }
  return bytes;
}

// ---- scrypt ------------------------------------------------------------------------------

uint64_t MemoryOf(const TScryptParams& AParams) {
  // What OpenSSL allocates: the working vector of N blocks and p blocks beside it.
  return 128ull * AParams.R * (AParams.N + 2) + 128ull * AParams.R * AParams.P;
}

bool Allowed(const TScryptParams& AParams) {
  // The lower bound matters, as 0 and 1 would pass the bit test too.
  const bool powerOfTwo = AParams.N >= 2 && (AParams.N & (AParams.N - 1)) == 0;
  // The memory is worked out last, once N, r and p are in range, so the product cannot overflow.
  // With r=8 and p=1, N=131072 passes, but N=262144 is refused because the extra blocks push it
  // just over 256 MiB.
  return powerOfTwo && AParams.N <= CMaxScryptN && AParams.R >= 1 && AParams.R <= CMaxScryptR &&
         AParams.P >= 1 && AParams.P <= CMaxScryptP && MemoryOf(AParams) <= CMaxScryptMemory;
}

// The key OpenSSL derives, of AHash.size() bytes. Throws only when OpenSSL cannot run the
// function at all (no memory): a check must never pass by mistake.
std::string Scrypt(std::string_view APassword, std::string_view ASalt, const TScryptParams& AParams,
                   size_t ALength) {
  // Fetched once: looking the algorithm up for every login would take a lock of OpenSSL's.
  static EVP_KDF* const CKdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  // The static is set once, so after a failed fetch every later call throws as well.
  if (CKdf == nullptr) {
    throw std::runtime_error("OpenSSL offers no scrypt");
  }
  EVP_KDF_CTX* context = EVP_KDF_CTX_new(CKdf);
  if (context == nullptr) {
    throw std::runtime_error("cannot make an scrypt context");
  }
  // OSSL_PARAM holds pointers to these variables, not their values, so they must live until
  // EVP_KDF_derive returns.
  uint64_t n = AParams.N;
  uint32_t r = AParams.R;
  uint32_t p = AParams.P;
  // OpenSSL refuses to derive beyond this limit, and its default is below what Allowed accepts.
  // The added 1 MiB leaves some slack.
  uint64_t memory = MemoryOf(AParams) + 1024 * 1024;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        const_cast<char*>(APassword.data()), APassword.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(ASalt.data()),
                                        ASalt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &memory),
      OSSL_PARAM_construct_end(),
  };
  std::string key(ALength, '\0');
  const int derived =
      EVP_KDF_derive(context, reinterpret_cast<unsigned char*>(key.data()), key.size(), params);
  // Freed before the result is looked at, so the throw below does not leak the context.
  EVP_KDF_CTX_free(context);
  if (derived != 1) {
    throw std::runtime_error("scrypt failed");
  }
  return key;
}

// "N=8192,r=8,p=1" exactly so; nothing else.
std::optional<TScryptParams> ParseParams(std::string_view AText) {
  TScryptParams params;
  // Each call cuts what it read off the front of AText, so the calls must follow the order of the
  // text.
  const auto take = [&AText](std::string_view AName, bool ALast) -> std::optional<uint64_t> {
    if (!AText.starts_with(AName)) {
      return std::nullopt;
    }
    AText.remove_prefix(AName.size());
    const size_t end = ALast ? AText.size() : AText.find(',');
    // Ten digits at most keep the value far below the range of uint64_t, so the sum below cannot
    // overflow.
    if (end == std::string_view::npos || end == 0 || end > 10) {
      return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : AText.substr(0, end)) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    AText.remove_prefix(ALast ? end : end + 1);
    return value;
  };
  const auto n = take("N=", false);
  const auto r = n ? take("r=", false) : std::nullopt;
  const auto p = r ? take("p=", true) : std::nullopt;
  // Checked before the narrowing casts: r=4294967304 would otherwise turn into 8. N keeps its full
  // width and is left to Allowed.
  if (!p || *r > CMaxScryptR || *p > CMaxScryptP) {
    return std::nullopt;
  }
  params.N = *n;
  params.R = static_cast<uint32_t>(*r);
  params.P = static_cast<uint32_t>(*p);
  return params;
}

std::string ParamsText(const TScryptParams& AParams) {
  return "N=" + std::to_string(AParams.N) + ",r=" + std::to_string(AParams.R) +
         ",p=" + std::to_string(AParams.P);
}

} // namespace

std::optional<std::string> NormalDigest(std::string_view ADigest) {
  if (ADigest.size() != CDigestLength) {
    return std::nullopt;
  }
  std::string digest(ADigest);
  // Upper case is folded because the digest is hashed and compared as text: "AB" and "ab" must
  // count as the same digits.
  for (char& c : digest) {
    if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
  }
  return digest;
}

std::optional<TCredential> TCredential::Parse(std::string_view AText) {
  TCredential credential;
  credential.FText = AText;
  if (const auto digest = NormalDigest(AText)) {
    credential.FForm = TForm::Md5;
    credential.FHash = *digest;
    return credential;
  }
  if (!AText.starts_with(CSScryptPrefix)) {
    return std::nullopt;
  }
  AText.remove_prefix(CSScryptPrefix.size());
  const size_t firstDollar = AText.find('$');
  const size_t secondDollar =
      firstDollar == std::string_view::npos ? firstDollar : AText.find('$', firstDollar + 1);
  // Exactly two dollar signs must follow the prefix; the substr calls below rely on both positions
  // being found.
  if (secondDollar == std::string_view::npos ||
      AText.find('$', secondDollar + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const auto params = ParseParams(AText.substr(0, firstDollar));
  // With "N=8192,r=8,p=1" in front, the first sign is at 14; a 22-letter salt puts the second at
  // 37, and 37 - 14 - 1 gives 22.
  const auto salt = FromBase64(AText.substr(firstDollar + 1, secondDollar - firstDollar - 1));
  const auto hash = FromBase64(AText.substr(secondDollar + 1));
  // The hash needs a lower bound because Verify derives and compares just as many bytes as are
  // stored.
  if (!params || !Allowed(*params) || !salt || salt->size() < 8 || salt->size() > 64 || !hash ||
      hash->size() < 16 || hash->size() > 64) {
    return std::nullopt;
  }
  credential.FForm = TForm::Scrypt;
  credential.FParams = *params;
  credential.FSalt = *salt;
  credential.FHash = *hash;
  return credential;
}

TCredential TCredential::Make(std::string_view ADigest, TScryptParams AParams) {
  if (!Allowed(AParams)) {
    throw std::invalid_argument("scrypt parameters out of range: " + ParamsText(AParams));
  }
  const auto digest = NormalDigest(ADigest);
  if (!digest) {
    throw std::invalid_argument("not a login digest");
  }
  TCredential credential;
  credential.FForm = TForm::Scrypt;
  credential.FParams = AParams;
  credential.FSalt.resize(CSaltLength);
  // A fresh salt gives the same digest a different text on each call.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(credential.FSalt.data()),
                 static_cast<int>(CSaltLength)) != 1) {
    throw std::runtime_error("no random bytes for a salt");
  }
  credential.FHash = Scrypt(*digest, credential.FSalt, AParams, CHashLength);
  credential.FText = std::string(CSScryptPrefix) + ParamsText(AParams) + "$" +
                     ToBase64(credential.FSalt) + "$" + ToBase64(credential.FHash);
  return credential;
}

bool TCredential::Verify(std::string_view ADigest) const {
  const std::optional<std::string> digest = NormalDigest(ADigest);
  if (FForm == TForm::Md5) {
    // The test of digest comes first, as an empty optional has no data to compare. CRYPTO_memcmp
    // takes the same time wherever the first difference lies.
    return digest && CRYPTO_memcmp(digest->data(), FHash.data(), CDigestLength) == 0;
  }
  // A malformed digest costs the hash too: how long the answer takes tells nothing.
  const std::string given =
      Scrypt(digest ? *digest : std::string(ADigest), FSalt, FParams, FHash.size());
  // Scrypt was asked for FHash.size() bytes, so both sides are equally long. A malformed digest is
  // refused whatever the comparison says.
  return CRYPTO_memcmp(given.data(), FHash.data(), FHash.size()) == 0 && digest.has_value();
}

} // namespace ostrell::server
