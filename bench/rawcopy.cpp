// The limit a transfer tool is measured against: a file copied over TCP in 128 KiB pieces
// with nothing but read() and write(), to a reader that discards what it gets.
//
//   rawcopy sink HOST PORT        listen (PORT 0: any), print "listening on HOST:PORT",
//                                 and swallow one connection after another until killed
//   rawcopy send FILE HOST PORT   send FILE, then wait until the sink has read all of it
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t CPieceSize = 128 * 1024;

[[noreturn]] void Die(const char* AWhat) {
  std::fprintf(stderr, "rawcopy: %s: %s\n", AWhat, std::strerror(errno));
  std::exit(1);
}

sockaddr_in Address(const char* AHost, const char* APort) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(APort)));
  if (::inet_pton(AF_INET, AHost, &addr.sin_addr) != 1) {
    std::fprintf(stderr, "rawcopy: not an IPv4 address: %s\n", AHost);
    std::exit(2);
  }
  return addr;
}

int Sink(const char* AHost, const char* APort) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Address(AHost, APort);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("listen");
  }
  std::printf("listening on %s:%u\n", AHost, ntohs(addr.sin_port));
  std::fflush(stdout);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
      continue;
    }
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
}

int Send(const char* AFile, const char* AHost, const char* APort) {
  const int file = ::open(AFile, O_RDONLY);
  if (file < 0) {
    Die(AFile);
  }
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = Address(AHost, APort);
  if (::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    Die("connect");
  }
  std::vector<char> piece(CPieceSize);
  for (;;) {
    const ssize_t n = ::read(file, piece.data(), piece.size());
    if (n < 0) {
      Die("read");
    }
    if (n == 0) {
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(sock, piece.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        Die("write");
      }
      done += w;
    }
  }
  // The copy is over when the sink has read the last byte and closed its end.
  ::shutdown(sock, SHUT_WR);
  char c;
  while (::read(sock, &c, 1) > 0) {
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "sink") == 0) {
    return Sink(argv[2], argv[3]);
  }
  if (argc == 5 && std::strcmp(argv[1], "send") == 0) {
    return Send(argv[2], argv[3], argv[4]);
  }
  std::fprintf(stderr, "usage: rawcopy sink HOST PORT | rawcopy send FILE HOST PORT\n");
  return 2;
}
