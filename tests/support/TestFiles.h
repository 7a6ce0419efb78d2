#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace ostrell::test {

// A scratch directory under the system's temporary directory, removed with its content.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::filesystem::path& Path() const { return FPath; }
  // The path of AName inside the directory.
  std::string operator/(std::string_view AName) const { return (FPath / AName).string(); }

private:
  std::filesystem::path FPath;
};

std::string ReadFile(const std::filesystem::path& APath);
void WriteFile(const std::filesystem::path& APath, std::string_view ABytes);

// ACount bytes that differ from seed to seed and look like any binary file.
std::string RandomBytes(size_t ACount, uint32_t ASeed = 1);

// A tree of files as "relative path" -> content, with "/" after a directory's path and no
// content, and "<link>" for a symbolic link.
using TTree = std::map<std::string, std::string>;
TTree ReadTree(const std::filesystem::path& ARoot);
void WriteTree(const std::filesystem::path& ARoot, const TTree& ATree);

// A port of 127.0.0.1 that nothing listens on: connecting there is refused.
uint16_t ClosedPort();

} // namespace ostrell::test
