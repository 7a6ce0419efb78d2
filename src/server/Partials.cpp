#include "server/Partials.h"

#include <chrono>
#include <filesystem>
#include <openssl/evp.h>
#include <system_error>

namespace ostrell::server {

namespace fs = std::filesystem;

bool IsPartialName(std::string_view AName) {
  return AName.starts_with(CSPartialPrefix);
}

std::string PartialName(std::string_view AUser, std::string_view AName) {
  // The NUL keeps "ab"+"c" and "a"+"bc" apart: neither part can hold one.
  std::string input(AUser);
  input += '\0';
  input += AName;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char CDigits[] = "0123456789abcdef";
  std::string name(CSPartialPrefix);
  for (unsigned int i = 0; i < length; ++i) {
    name += CDigits[digest[i] >> 4];
    name += CDigits[digest[i] & 0x0F];
  }
  return name;
}

TStaleSweep RemoveStalePartials(const std::string& ARoot, int AMaxAgeHours) {
  TStaleSweep sweep;
  const auto fail = [&](const std::error_code& AError, const fs::path& APath) {
    ++sweep.Failed;
    if (sweep.FirstError.empty()) {
      sweep.FirstError = APath.string() + ": " + AError.message();
    }
  };
  const auto oldest = fs::file_time_type::clock::now() - std::chrono::hours(AMaxAgeHours);
  std::error_code error;
  fs::recursive_directory_iterator it(ARoot, fs::directory_options::skip_permission_denied, error);
  if (error) {
    fail(error, ARoot);
    return sweep;
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) {
      fail(error, ARoot);
      break;
    }
    const fs::directory_entry& entry = *it;
    if (!IsPartialName(entry.path().filename().string()) || !entry.is_regular_file(error) ||
        entry.is_symlink(error)) {
      continue;
    }
    const auto written = entry.last_write_time(error);
    if (error || written > oldest) {
      continue;
    }
    if (fs::remove(entry.path(), error)) {
      ++sweep.Removed;
    } else if (error) {
      fail(error, entry.path());
    }
  }
  return sweep;
}

} // namespace ostrell::server
