#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace ostrell::test {

// The TCP sockets of 127.0.0.1:APort (its own end when ALocal, else the peer's) in one of
// AStates, the kernel's hexadecimal state numbers of /proc/net/tcp.
// AIgnore lists the other ends' ports whose sockets are not counted.
inline int LoopbackSockets(uint16_t APort, bool ALocal,
                           std::initializer_list<std::string_view> AStates,
                           const std::vector<uint16_t>& AIgnore = {}) {
  std::ifstream table("/proc/net/tcp");
  char address[32];
  std::snprintf(address, sizeof address, "0100007F:%04X", APort);
  int count = 0;
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    if ((ALocal ? local : peer) != address ||
        std::find(AStates.begin(), AStates.end(), state) == AStates.end()) {
      continue;
    }
    const std::string& other = ALocal ? peer : local;
    const auto colon = other.find(':');
    const auto otherPort =
        colon == std::string::npos
            ? 0
            : static_cast<uint16_t>(std::stoul(other.substr(colon + 1), nullptr, 16));
    if (std::find(AIgnore.begin(), AIgnore.end(), otherPort) == AIgnore.end()) {
      ++count;
    }
  }
  return count;
}

// A listening socket whose accept queue is full and never drained: a connect to it stays
// pending, as to a host that drops every packet.
class TUnansweredListener {
public:
  TUnansweredListener() {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(FListen, 0);
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
    // With a backlog of 0 the kernel keeps one or two; a few more make sure that the next
    // SYN is dropped.
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      FFillers.push_back(fd);
      sockaddr_in own{};
      socklen_t ownLen = sizeof own;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLen);
      FFillerPorts.push_back(ntohs(own.sin_port));
    }
  }
  ~TUnansweredListener() {
    for (const int fd : FFillers) {
      ::close(fd);
    }
    ::close(FListen);
  }
  TUnansweredListener(const TUnansweredListener&) = delete;
  TUnansweredListener& operator=(const TUnansweredListener&) = delete;
  uint16_t Port() const { return FPort; }

  // The connects to it that wait for an answer to their SYN, its own fillers left out: the
  // kernel's table is read in pieces and may show a socket twice while others come and go,
  // so a count that includes the fillers is no baseline to compare with.
  int PendingConnects() const {
    return LoopbackSockets(FPort, false, {"02"}, FFillerPorts); // SYN_SENT
  }

private:
  int FListen = -1;
  uint16_t FPort = 0;
  std::vector<int> FFillers;
  std::vector<uint16_t> FFillerPorts;
};

// The connections of a server on 127.0.0.1:APort that the server has not closed yet: its
// side still established, or the peer gone and the server not yet done with it.
inline int OpenServerConnections(uint16_t APort) {
  return LoopbackSockets(APort, true, {"01", "08"}); // ESTABLISHED, CLOSE_WAIT
}

} // namespace ostrell::test
