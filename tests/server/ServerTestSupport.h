#pragma once

// Helpers of the server tests: a temporary directory, a server running in-process on an
// ephemeral port of 127.0.0.1, and a raw client that speaks packets through the Packet
// helpers (not through the client classes, whose behaviour is not under test here).

#include "ostrell/platform/NameValue.h"
#include "server/Log.h"
#include "server/RootDir.h"
#include "server/Server.h"
#include "server/Users.h"
#include "support/TestFiles.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrell::server::test {

// Every wait of these tests is bounded by this much.
inline constexpr int CWaitMS = 10000;

inline const std::string CUser = "alice";
inline const std::string CPassword = "secret";
inline const std::string CPasswordDigest = "5ebe2294ecd0e0f08eab7690d2a6ee69"; // MD5("secret")
// CUser's line: scrypt of CPasswordDigest with the salt "0123456789abcdef" and a low N, as
// `openssl kdf -keylen 32 -kdfopt pass:5ebe... -kdfopt salt:0123456789abcdef -kdfopt n:1024
// -kdfopt r:8 -kdfopt p:1 SCRYPT` computes it.
inline const std::string CUserLine = "alice:$scrypt$N=1024,r=8,p=1$MDEyMzQ1Njc4OWFiY2RlZg$"
                                     "vGmSOeRGQKVOhOWoQG+tRTzVCFXk+Pi7QkResvEjCnQ";
// A second account, to tell users apart, with a line of the older form.
inline const std::string COtherUser = "bob";
inline const std::string COtherPassword = "hunter2";
inline const std::string COtherUserLine = "bob:2ab96390c7dbe3439de74d0c9b0b1767"; // MD5("hunter2")

using ostrell::test::RandomBytes;
using ostrell::test::ReadFile;
using ostrell::test::TTempDir;
using ostrell::test::WriteFile;

// The server's settings with the waits of a test: refused logins are answered at once.
TServerSettings QuickSettings();

// A server on its own thread, serving ARoot to the accounts CUser and COtherUser (the lines
// CUserLine and COtherUserLine), its log at ALevel (every line, unless a test is about what
// a level leaves out).
class TRunningServer {
public:
  explicit TRunningServer(const std::filesystem::path& ARoot,
                          TServerSettings ASettings = QuickSettings(),
                          TLogLevel ALevel = TLogLevel::Debug);
  ~TRunningServer();
  TRunningServer(const TRunningServer&) = delete;
  TRunningServer& operator=(const TRunningServer&) = delete;

  uint16_t Port() const { return FPort; }
  std::vector<std::string> LogLines() const;
  // Waits until a log line contains AText; false after AMilliseconds.
  bool WaitForLog(std::string_view AText, int AMilliseconds = CWaitMS) const;
  // Waits until ACount log lines contain AText; false after AMilliseconds.
  bool WaitForLines(std::string_view AText, size_t ACount, int AMilliseconds = CWaitMS) const;
  // Waits until connection number AId (in order of acceptance, from 1) has ended: its line
  // "#ID ADDRESS USER closed: ..." (or "closed before login").
  bool WaitForClosed(int AId, int AMilliseconds = CWaitMS) const;
  // Replaces the accounts, as a reload of the users file does (AHomePerUser: as one of a
  // server with --home-per-user).
  void SetUsers(const std::string& AText, bool AHomePerUser = false);
  // What SIGHUP does to ostrell-server (which reloads its users file too).
  void Reload() { FServer->Reload(); }

private:
  mutable std::mutex FMutex;
  mutable std::condition_variable FLogged;
  std::vector<std::string> FLines;
  std::unique_ptr<TLog> FLog;
  std::unique_ptr<TUserStore> FUsers;
  std::unique_ptr<TRootDir> FRoot;
  std::unique_ptr<TServer> FServer;
  std::thread FThread;
  uint16_t FPort = 0;
};

// One received packet.
struct TPacket {
  std::string Header;
  std::string Payload;
  TStrings Lines;
  uint32_t Code = 0xFFFFFFFF; // when the header has no readable "Code"

  std::string Value(std::string_view AName) const;
  TStrings Items() const; // the values of its "Item" lines, in order
};

// A request line as the client builds it: "Name=Value".
using TLines = std::vector<std::pair<std::string, std::string>>;

class TRawClient {
public:
  // Connects to 127.0.0.1:APort and, unless AFlag is negative, sends the service flag.
  TRawClient(uint16_t APort, int AFlag);
  ~TRawClient();
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;

  bool Connected() const { return FFd >= 0; }
  bool SendBytes(std::string_view ABytes);
  bool SendRequest(std::string_view ACommand, const TLines& ALines = {});
  bool SendData(std::string_view APayload);
  // The next packet; nothing when the connection ended or nothing came within the bound.
  std::optional<TPacket> ReadPacket();
  // Sends a request and reads its answer; an empty packet (Code 0xFFFFFFFF) when none came.
  TPacket Exchange(std::string_view ACommand, const TLines& ALines = {});
  // Logs in with the MD5 of APassword; true when the server accepted it.
  bool Login(const std::string& AUser = CUser, const std::string& APassword = CPassword);
  // True when the server ends the connection within AMilliseconds (whatever it sends first
  // is read and dropped).
  bool WaitClosed(int AMilliseconds = CWaitMS);
  // Shuts the sending side down, so the server sees the end of the stream.
  void Close();

private:
  bool ReadExactly(char* AOut, size_t ACount);
  int FFd = -1;
};

} // namespace ostrell::server::test
