#include "ostrell/services/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <random>
#include <string>

namespace ostrell {
namespace {

TEST(MD5Hex, Rfc1321TestSuite) {
  const struct {
    std::string Input;
    const char* Digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Input);
    EXPECT_EQ(MD5Hex(c.Input), c.Digest);
  }
}

// A password is a byte string: a zero byte does not end it and bytes above 0x7F are taken
// as they are, not re-encoded.
TEST(MD5Hex, DigestsEveryByteUnconverted) {
  EXPECT_EQ(MD5Hex(std::string("\0", 1)), "93b885adfe0da089cdf634904fd59f71");
  EXPECT_EQ(MD5Hex(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
  EXPECT_EQ(MD5Hex("p\xC3\xA4ss"), "9cb017269b4d82e205ab28e304372ea6");
}

// Every way the padding can fall: lengths around the 56-byte mark and the 64-byte blocks,
// and a large input, against OpenSSL's MD5.
TEST(MD5Hex, AgreesWithOpenSslForEveryPaddingCase) {
  std::mt19937 random(7);
  std::string input;
  const auto reference = [](const std::string& AInput) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(AInput.data(), AInput.size(), digest, &length, EVP_md5(), nullptr);
    static constexpr char CDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
      hex += CDigits[digest[i] >> 4];
      hex += CDigits[digest[i] & 0x0F];
    }
    return hex;
  };
  for (size_t size = 0; size <= 300; ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(MD5Hex(input), reference(input));
    input += static_cast<char>(random() & 0xFF);
  }
  input.resize(1 << 20, 'x');
  EXPECT_EQ(MD5Hex(input), reference(input));
}

} // namespace
} // namespace ostrell
