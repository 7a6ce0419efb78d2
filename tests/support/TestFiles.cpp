/*
 * Gives tests scratch directories, whole-file and whole-tree reading and writing, repeatable
 * pseudo-random bytes and a refused port. ReadTree and WriteTree share one map format built on
 * ReadFile and WriteFile, so a test can lay out a tree and later compare what it finds with
 * another map.
 */
#include "support/TestFiles.h"

#include <arpa/inet.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrell::test {

TTempDir::TTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrell-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory");
  }
  FPath = pattern;
}

TTempDir::~TTempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(FPath, ignored);
}

std::string ReadFile(const std::filesystem::path& APath) {
  // A file that can't be opened reads as an empty string, the same as an empty file.
  std::ifstream in(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::filesystem::path& APath, std::string_view ABytes) {
  std::ofstream(APath, std::ios::binary)
      .write(ABytes.data(), static_cast<std::streamsize>(ABytes.size()));
}

std::string RandomBytes(size_t ACount, uint32_t ASeed) {
  // The same seed yields the same bytes on each run, so failures can be repeated.
  std::mt19937 random(ASeed);
  std::string bytes(ACount, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(random() & 0xFF);
  }
  return bytes;
}

TTree ReadTree(const std::filesystem::path& ARoot) {
  namespace fs = std::filesystem;
  TTree tree;
  for (const auto& entry : fs::recursive_directory_iterator(ARoot)) {
    const std::string path = fs::relative(entry.path(), ARoot).string();
    // Links are tested first because is_directory follows them and would take a link to a
    // directory for a directory.
    if (entry.is_symlink()) {
      tree[path] = "<link>";
    } else if (entry.is_directory()) {
      tree[path + "/"] = "";
    } else {
      tree[path] = ReadFile(entry.path());
    }
  }
  return tree;
}

void WriteTree(const std::filesystem::path& ARoot, const TTree& ATree) {
  namespace fs = std::filesystem;
  for (const auto& [path, content] : ATree) {
    // Keys must not be empty, since back() needs a last character. Parents are created as needed,
    // so a map holding only "a/b.txt" works.
    if (path.back() == '/') {
      fs::create_directories(ARoot / path);
    } else {
      fs::create_directories((ARoot / path).parent_path());
      WriteFile(ARoot / path, content);
    }
  }
}

uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd); // bound but never listening, and released: connecting there is refused
  return ntohs(addr.sin_port);
}

} // namespace ostrell::test
