/*
 * Runs a server inside the test process and talks to it over a blocking loopback socket. The
 * server side is built in dependency order, listens, and only then gets its thread. Its log
 * callback appends to a list under a mutex and signals a condition variable, on which the waiting
 * methods sleep until the lines they look for are there. The client side frames requests with the
 * Packet helpers and pairs one request with one answer in Exchange, so a test that only sends must
 * read that answer itself before the next Exchange.
 */
#include "server/ServerTestSupport.h"

#include "net/Packet.h"
#include "ostrell/platform/Exception.h"
#include "ostrell/services/md5.h"
#include "platform/Convert.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrell::server::test {

// ---- TRunningServer ------------------------------------------------------------------------

TServerSettings QuickSettings() {
  TServerSettings settings;
  settings.Session.LoginFailDelayMS = 0;
  return settings;
}

namespace {

// Turns a parse failure into an exception, so a malformed users text stops the test where it was
// set instead of showing up later as refused logins.
std::unique_ptr<TUsers> ParseUsers(const std::string& AText, bool AHomePerUser = false) {
  TResult<std::unique_ptr<TUsers>> users = TUsers::Parse(AText, "users", AHomePerUser);
  if (!users) {
    throw std::runtime_error(users.Failure().Text);
  }
  return std::move(users.Value());
}

} // namespace

TRunningServer::TRunningServer(const std::filesystem::path& ARoot, TServerSettings ASettings,
                               TLogLevel ALevel) {
  // The callback uses FMutex, FLines and FLogged, which are declared before FLog and so are built
  // earlier and destroyed later than the log that calls it.
  FLog = std::make_unique<TLog>(
      [this](std::string_view ALine) {
        {
          const std::lock_guard lock(FMutex);
          FLines.emplace_back(ALine);
        }
        FLogged.notify_all();
      },
      ALevel);
  FUsers = std::make_unique<TUserStore>(ParseUsers(CUserLine + "\n" + COtherUserLine + "\n"));
  TResult<std::unique_ptr<TRootDir>> root = TRootDir::Open(ARoot.string());
  if (!root) {
    throw std::runtime_error(root.Failure().Text);
  }
  FRoot = std::move(root.Value());
  ASettings.Host = "127.0.0.1";
  // Port 0 lets the system pick a free port, which is why FPort can be read only after Listen.
  ASettings.Port = 0;
  FServer = std::make_unique<TServer>(*FRoot, *FUsers, *FLog, ASettings);
  // A failure throws while FThread is still empty. That matters because the destructor does not
  // run for a half-built object, and destroying a joinable thread would end the process.
  if (const TResult<void> listening = FServer->Listen(); !listening) {
    throw std::runtime_error(listening.Failure().Text);
  }
  FPort = FServer->Port();
  FThread = std::thread([this] { FServer->Run(); });
}

TRunningServer::~TRunningServer() {
  // Stop has to come before join, which waits for Run to return. The members then go in reverse
  // order, the server before the root, accounts and log it was handed.
  FServer->Stop();
  FThread.join();
}

std::vector<std::string> TRunningServer::LogLines() const {
  const std::lock_guard lock(FMutex);
  return FLines;
}

bool TRunningServer::WaitForLog(std::string_view AText, int AMilliseconds) const {
  return WaitForLines(AText, 1, AMilliseconds);
}

bool TRunningServer::WaitForLines(std::string_view AText, size_t ACount, int AMilliseconds) const {
  std::unique_lock lock(FMutex);
  // The predicate is tested before the first sleep, so lines logged earlier count too. It recounts
  // the whole list at each wake-up, and a line adds one however often it contains AText.
  return FLogged.wait_for(lock, std::chrono::milliseconds(AMilliseconds), [&] {
    size_t found = 0;
    for (const std::string& line : FLines) {
      found += line.find(AText) != std::string::npos ? 1 : 0;
    }
    return found >= ACount;
  });
}

bool TRunningServer::WaitForClosed(int AId, int AMilliseconds) const {
  // The trailing space keeps "#1 " from matching the lines of connection 12.
  const std::string id = "#" + std::to_string(AId) + " ";
  std::unique_lock lock(FMutex);
  return FLogged.wait_for(lock, std::chrono::milliseconds(AMilliseconds), [&] {
    for (const std::string& line : FLines) {
      if (line.starts_with(id) && (line.find(" closed: ") != std::string::npos ||
                                   line.find(" closed before login: ") != std::string::npos)) {
        return true;
      }
    }
    return false;
  });
}

void TRunningServer::SetUsers(const std::string& AText, bool AHomePerUser) {
  FUsers->Set(ParseUsers(AText, AHomePerUser));
}

// ---- TPacket -------------------------------------------------------------------------------

std::string TPacket::Value(std::string_view AName) const {
  return std::string(FindValue(Lines, AName).value_or("(missing)"));
}

TStrings TPacket::Items() const {
  TStrings items;
  for (const std::string& line : Lines) {
    const auto name = NameOf(line);
    if (name && *name == "Item") {
      items.emplace_back(ValueOf(line));
    }
  }
  return items;
}

// ---- TRawClient ----------------------------------------------------------------------------

TRawClient::TRawClient(uint16_t APort, int AFlag) {
  FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(APort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // CWaitMS of 10000 gives 10 s. A value below 1000 would give 0, which for these socket options
  // means waiting without limit.
  timeval timeout{CWaitMS / 1000, 0};
  ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(FFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(FFd);
    FFd = -1;
    return;
  }
  if (AFlag >= 0) {
    const char flag = static_cast<char>(AFlag);
    SendBytes(std::string_view(&flag, 1));
  }
}

TRawClient::~TRawClient() {
  if (FFd >= 0) {
    ::close(FFd);
  }
}

bool TRawClient::SendBytes(std::string_view ABytes) {
  while (!ABytes.empty()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into a false result instead of a SIGPIPE that ends the process.
    const ssize_t sent = ::send(FFd, ABytes.data(), ABytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    ABytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

bool TRawClient::SendRequest(std::string_view ACommand, const TLines& ALines) {
  TStrings lines;
  for (const auto& [name, value] : ALines) {
    lines.push_back(Packet::RequestLine(name, value));
  }
  std::string packet;
  Packet::BuildRequest(packet, ACommand, &lines, {});
  return SendBytes(packet);
}

bool TRawClient::SendData(std::string_view APayload) {
  const auto prefix = Packet::DataPacketPrefix(static_cast<uint32_t>(APayload.size()));
  return SendBytes(std::string_view(prefix.data(), prefix.size())) && SendBytes(APayload);
}

bool TRawClient::ReadExactly(char* AOut, size_t ACount) {
  while (ACount > 0) {
    const ssize_t got = ::recv(FFd, AOut, ACount, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      // Zero is the end of the stream; a negative result includes the receive time-out, so callers
      // cannot tell the two apart.
      return false;
    }
    AOut += got;
    ACount -= static_cast<size_t>(got);
  }
  return true;
}

std::optional<TPacket> TRawClient::ReadPacket() {
  char words[Packet::CLengthWordsSize];
  if (!ReadExactly(words, sizeof words)) {
    return std::nullopt;
  }
  const uint32_t total = Packet::GetUInt32(words);
  const uint32_t headerLength = Packet::GetUInt32(words + 4);
  if (Packet::CheckLengths(total, headerLength)) {
    ADD_FAILURE() << "the server sent contradicting length words " << total << ", " << headerLength;
    return std::nullopt;
  }
  TPacket packet;
  packet.Header.resize(headerLength);
  // The total counts the second length word, the header and the payload: 41 with a header of 27
  // leaves 41 - 4 - 27 = 10 payload bytes.
  packet.Payload.resize(total - 4 - headerLength);
  if (!ReadExactly(packet.Header.data(), packet.Header.size()) ||
      !ReadExactly(packet.Payload.data(), packet.Payload.size())) {
    return std::nullopt;
  }
  packet.Lines = SplitLines(packet.Header);
  try {
    packet.Code = Packet::ResponseCode(packet.Header);
  } catch (const EConvertError&) {
  }
  return packet;
}

TPacket TRawClient::Exchange(std::string_view ACommand, const TLines& ALines) {
  if (!SendRequest(ACommand, ALines)) {
    ADD_FAILURE() << "cannot send " << ACommand;
    return {};
  }
  auto packet = ReadPacket();
  if (!packet) {
    ADD_FAILURE() << "no answer to " << ACommand;
    return {};
  }
  return *packet;
}

bool TRawClient::Login(const std::string& AUser, const std::string& APassword) {
  // A missing answer also fails the test through Exchange, so use this only where the server is
  // expected to answer.
  return Exchange("Login", {{"UserName", AUser}, {"Password", MD5Hex(APassword)}}).Code == 0;
}

bool TRawClient::WaitClosed(int AMilliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      return false;
    }
    pollfd watched{FFd, POLLIN, 0};
    // Time-outs and interrupted polls go back to the top, where the fixed deadline decides.
    if (::poll(&watched, 1, static_cast<int>(left)) <= 0) {
      continue;
    }
    const ssize_t got = ::recv(FFd, buffer, sizeof buffer, 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) {
      return true;
    }
  }
}

// The descriptor stays open, so answers can still be read and the destructor still closes it.
void TRawClient::Close() {
  ::shutdown(FFd, SHUT_WR);
}

} // namespace ostrell::server::test
