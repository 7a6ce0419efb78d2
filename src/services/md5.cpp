#include "services/md5.h"

#include "platform/Exception.h"

#include <openssl/evp.h>

namespace ostrell {

std::string MD5Hex(std::string_view AData) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // MD5 can be unavailable (a FIPS-only provider set-up); sending a made-up digest would
  // look like a wrong password, so the failure is raised instead.
  if (EVP_Digest(AData.data(), AData.size(), digest, &length, EVP_md5(), nullptr) != 1 ||
      length != 16) {
    throw Exception("MD5 digest is not available");
  }
  static constexpr char CDigits[] = "0123456789abcdef";
  std::string hex(2 * length, '\0');
  for (unsigned int i = 0; i < length; ++i) {
    hex[2 * i] = CDigits[digest[i] >> 4];
    hex[2 * i + 1] = CDigits[digest[i] & 0x0F];
  }
  return hex;
}

} // namespace ostrell
