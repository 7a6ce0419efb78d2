// The limits a transfer tool is measured against: a file copied over TCP in 128 KiB pieces
// with nothing but read() and write() on both ends, so that each direction does the same
// work as ostrell-cli and ostrell-server (read a file, write a socket; read a socket, write
// a file) with nothing else on top.
//
//   rawcopy serve HOST PORT DIR        listen (PORT 0: any), print "listening on HOST:PORT",
//                                      and serve one connection after another until killed
//   rawcopy put FILE HOST PORT NAME    upload: send FILE; the server writes it to DIR/NAME
//   rawcopy get NAME HOST PORT FILE    download: the server sends DIR/NAME from its page
//                                      cache; we write it to FILE
//   rawcopy drop FILE HOST PORT        the wire's own limit for uploads: FILE goes out with
//                                      sendfile (one copy), the server reads and drops it
//   rawcopy fetch NAME HOST PORT       the same for downloads: the server sends DIR/NAME with
//                                      sendfile, we read and drop it
//
// The last two write no file: they show what loopback TCP carries on this machine when
// neither end does more than it must, the ceiling of every tool's figures.
//
// A connection starts with one line, "put NAME", "get NAME", "drop" or "send NAME"; a NAME with a
// slash in it is refused, so that whoever else on the machine reaches the port reaches no file
// outside DIR. Every wait is bounded, so that a peer that goes silent cannot hang the benchmark. A
// put ends when the server has closed the file it wrote and says so with one byte, so both
// directions stop the clock once the bytes are in the target file, as the real tools do. A get's
// bytes follow one byte that says the server could open PATH, so that a missing file is not an
// empty one.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t CPieceSize = 128 * 1024;
constexpr size_t CMaxLine = 4096;
constexpr char CDone = '.';
constexpr int CTimeoutS = 60;

[[noreturn]] void Die(const std::string& AWhat) {
  std::fprintf(stderr, "rawcopy: %s: %s\n", AWhat.c_str(), std::strerror(errno));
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

bool WriteAll(int AFd, const char* AData, size_t ACount) {
  while (ACount > 0) {
    const ssize_t n = ::write(AFd, AData, ACount);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    AData += n;
    ACount -= static_cast<size_t>(n);
  }
  return true;
}

void BoundWaits(int ASock) {
  const timeval limit{CTimeoutS, 0};
  ::setsockopt(ASock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(ASock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Moves everything AFrom delivers until its end to ATo, one piece per read. False with errno
// set when a read or a write failed.
bool Pump(int AFrom, int ATo, std::vector<char>& APiece) {
  for (;;) {
    const ssize_t n = ::read(AFrom, APiece.data(), APiece.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      return true;
    }
    if (!WriteAll(ATo, APiece.data(), static_cast<size_t>(n))) {
      return false;
    }
  }
}

// Sends all of AFile with sendfile. False with errno set when a send failed.
bool SendWhole(int AFile, int ASock) {
  struct stat info {};
  if (::fstat(AFile, &info) != 0) {
    return false;
  }
  off_t offset = 0;
  while (offset < info.st_size) {
    const ssize_t n = ::sendfile(ASock, AFile, &offset, static_cast<size_t>(info.st_size - offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
  }
  return true;
}

// Reads and drops everything AFrom delivers until its end.
bool Drain(int AFrom, std::vector<char>& APiece) {
  for (;;) {
    const ssize_t n = ::read(AFrom, APiece.data(), APiece.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n == 0;
    }
  }
}

// Byte by byte, so that nothing after the line is taken from the stream.
bool ReadLine(int AFd, std::string& ALine) {
  ALine.clear();
  char c;
  while (ALine.size() < CMaxLine) {
    if (::read(AFd, &c, 1) != 1) {
      return false;
    }
    if (c == '\n') {
      return true;
    }
    ALine.push_back(c);
  }
  return false;
}

void ServeOne(int ASock, int ADir, std::vector<char>& APiece) {
  std::string line;
  if (!ReadLine(ASock, line) || line.size() < 4) {
    return;
  }
  if (line == "drop") {
    if (Drain(ASock, APiece)) {
      WriteAll(ASock, &CDone, 1);
    }
    return;
  }
  const bool send = line.compare(0, 5, "send ") == 0;
  const std::string path = line.substr(send ? 5 : 4);
  if (path.find('/') != std::string::npos || path == "." || path == "..") {
    std::fprintf(stderr, "rawcopy: refused: %s\n", path.c_str());
    return;
  }
  if (line.compare(0, 4, "put ") == 0) {
    const int file = ::openat(ADir, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) {
      std::fprintf(stderr, "rawcopy: %s: %s\n", path.c_str(), std::strerror(errno));
      return;
    }
    const bool ok = Pump(ASock, file, APiece);
    if (::close(file) == 0 && ok) {
      WriteAll(ASock, &CDone, 1);
    }
  } else if (send || line.compare(0, 4, "get ") == 0) {
    const int file = ::openat(ADir, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
      std::fprintf(stderr, "rawcopy: %s: %s\n", path.c_str(), std::strerror(errno));
      return;
    }
    if (WriteAll(ASock, &CDone, 1)) {
      if (send) {
        SendWhole(file, ASock);
      } else {
        Pump(file, ASock, APiece);
      }
    }
    ::close(file);
  }
}

int Serve(const char* AHost, const char* APort, const char* ADir) {
  const int dir = ::open(ADir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    Die(ADir);
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  std::vector<char> piece(CPieceSize);
  for (;;) {
    const int sock = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) {
      continue;
    }
    BoundWaits(sock);
    ServeOne(sock, dir, piece);
    ::close(sock);
  }
}

int Connect(const char* AHost, const char* APort, const std::string& ARequest) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = Address(AHost, APort);
  if (::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    Die("connect");
  }
  BoundWaits(sock);
  const std::string line = ARequest + "\n";
  if (!WriteAll(sock, line.data(), line.size())) {
    Die("write");
  }
  return sock;
}

int Put(const char* AFile, const char* AHost, const char* APort, const char* APath) {
  const int file = ::open(AFile, O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    Die(AFile);
  }
  const int sock = Connect(AHost, APort, std::string("put ") + APath);
  std::vector<char> piece(CPieceSize);
  if (!Pump(file, sock, piece)) {
    Die("send");
  }
  ::shutdown(sock, SHUT_WR);
  char done = 0;
  if (::read(sock, &done, 1) != 1 || done != CDone) {
    std::fprintf(stderr, "rawcopy: the server did not confirm %s\n", APath);
    return 1;
  }
  return 0;
}

int Get(const char* APath, const char* AHost, const char* APort, const char* AFile) {
  const int file = ::open(AFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0) {
    Die(AFile);
  }
  const int sock = Connect(AHost, APort, std::string("get ") + APath);
  char found = 0;
  if (::read(sock, &found, 1) != 1 || found != CDone) {
    std::fprintf(stderr, "rawcopy: the server cannot send %s\n", APath);
    return 1;
  }
  std::vector<char> piece(CPieceSize);
  if (!Pump(sock, file, piece)) {
    Die("receive");
  }
  if (::close(file) != 0) {
    Die(AFile);
  }
  return 0;
}

int DropUpload(const char* AFile, const char* AHost, const char* APort) {
  const int file = ::open(AFile, O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    Die(AFile);
  }
  const int sock = Connect(AHost, APort, "drop");
  if (!SendWhole(file, sock)) {
    Die("send");
  }
  ::shutdown(sock, SHUT_WR);
  char done = 0;
  if (::read(sock, &done, 1) != 1 || done != CDone) {
    std::fprintf(stderr, "rawcopy: the server did not confirm the bytes\n");
    return 1;
  }
  return 0;
}

int FetchAndDrop(const char* APath, const char* AHost, const char* APort) {
  const int sock = Connect(AHost, APort, std::string("send ") + APath);
  char found = 0;
  if (::read(sock, &found, 1) != 1 || found != CDone) {
    std::fprintf(stderr, "rawcopy: the server cannot send %s\n", APath);
    return 1;
  }
  std::vector<char> piece(CPieceSize);
  if (!Drain(sock, piece)) {
    Die("receive");
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  // A peer that goes away shows as a failed write, not as the end of the server.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 5 && std::strcmp(argv[1], "serve") == 0) {
    return Serve(argv[2], argv[3], argv[4]);
  }
  if (argc == 6 && std::strcmp(argv[1], "put") == 0) {
    return Put(argv[2], argv[3], argv[4], argv[5]);
  }
  if (argc == 6 && std::strcmp(argv[1], "get") == 0) {
    return Get(argv[2], argv[3], argv[4], argv[5]);
  }
  if (argc == 5 && std::strcmp(argv[1], "drop") == 0) {
    return DropUpload(argv[2], argv[3], argv[4]);
  }
  if (argc == 5 && std::strcmp(argv[1], "fetch") == 0) {
    return FetchAndDrop(argv[2], argv[3], argv[4]);
  }
  std::fprintf(stderr, "usage: rawcopy serve HOST PORT DIR\n"
                       "       rawcopy put FILE HOST PORT NAME\n"
                       "       rawcopy get NAME HOST PORT FILE\n"
                       "       rawcopy drop FILE HOST PORT\n"
                       "       rawcopy fetch NAME HOST PORT\n");
  return 2;
}
