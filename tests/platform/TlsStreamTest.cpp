#include "ostrell/platform/TlsStream.h"

#include "ostrell/platform/Exception.h"
#include "ostrell/platform/Failure.h"
#include "ostrell/platform/TcpClient.h"
#include "support/TestCertificates.h"
#include "support/TestFiles.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ostrell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const test::TTestCertificates& Certificates() {
  return test::TestCertificates();
}

// A TLS echo server on 127.0.0.1 for AConnections connections one after the other, whose
// socket is non-blocking as the reference server's are. AServe runs instead of the echo when
// given (a peer that misbehaves).
class TTlsEcho {
public:
  explicit TTlsEcho(std::shared_ptr<TTlsContext> AContext, std::function<void(int)> AServe = {},
                    int AConnections = 1)
      : FContext(std::move(AContext)) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(FListen, 4);
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
    FThread = std::thread([this, serve = std::move(AServe), AConnections] {
      for (int i = 0; i < AConnections; ++i) {
        const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          return;
        }
        ++FAccepted;
        if (serve) {
          serve(fd);
        } else {
          Echo(fd);
        }
        ::close(fd);
      }
    });
  }
  ~TTlsEcho() {
    Join();
    ::close(FListen);
  }
  // Ends the wait for a connection, then waits for the one served.
  void Join() {
    ::shutdown(FListen, SHUT_RDWR);
    if (FThread.joinable()) {
      FThread.join();
    }
  }
  uint16_t Port() const { return FPort; }
  const std::string& Error() const { return FError; }
  int Accepted() const { return FAccepted.load(); }

private:
  void Echo(int AFd) {
    TTlsStream stream(FContext);
    try {
      stream.Open(AFd, 5000);
    } catch (const Exception& e) {
      FError = e.what();
      return;
    }
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      const ssize_t got = stream.Receive(AFd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        return;
      }
      if (got < 0) {
        pollfd watched{AFd, POLLIN, 0};
        ::poll(&watched, 1, 5000);
        continue;
      }
      size_t done = 0;
      while (done < static_cast<size_t>(got)) {
        iovec piece{buffer.data() + done, static_cast<size_t>(got) - done};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        const ssize_t sent = stream.Send(AFd, message, MSG_NOSIGNAL);
        if (sent > 0) {
          done += static_cast<size_t>(sent);
        } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
          pollfd watched{AFd, POLLOUT, 0};
          ::poll(&watched, 1, 5000);
        } else {
          return;
        }
      }
    }
  }

  std::shared_ptr<TTlsContext> FContext;
  int FListen = -1;
  uint16_t FPort = 0;
  std::string FError;
  std::atomic<int> FAccepted{0};
  std::thread FThread;
};

std::unique_ptr<TTcpClient> TlsClient(uint16_t APort, const TTlsClientConfig& AConfig,
                                      const std::string& AName = "127.0.0.1") {
  auto client = std::make_unique<TTcpClient>();
  client->SetHost("127.0.0.1");
  client->SetPort(APort);
  client->SetConnectTimeout(2000);
  client->SetReadTimeout(5000);
  client->SetWriteTimeout(5000);
  client->SetStream(std::make_unique<TTlsStream>(TTlsContext::Client(AConfig), AName));
  return client;
}

TTlsClientConfig Ca(const std::string& AFile) {
  TTlsClientConfig config;
  config.CaFile = AFile;
  return config;
}

std::string Upper(std::string AText) {
  for (char& c : AText) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return AText;
}

TTlsClientConfig Pin(const std::string& ADigest) {
  TTlsClientConfig config;
  config.PinSha256 = ADigest;
  return config;
}

class TlsStream : public ::testing::Test {
protected:
  void SetUp() override {
    if (!Certificates().Made()) {
      GTEST_SKIP() << "the openssl tool could not make the test certificates";
    }
  }
  static std::string File(const std::string& AName) { return Certificates().File(AName); }
  static std::shared_ptr<TTlsContext> ServerContext(const std::string& AName = "server") {
    return TTlsContext::Server(File(AName + ".pem"), File(AName + ".key"));
  }
};

// A megabyte each way in pieces of every kind: a small piece followed by a large one (a
// packet's header and payload), single bytes, and more than one record at once.
TEST_F(TlsStream, BytesGoThroughBothWaysIntact) {
  TTlsEcho server(ServerContext());
  auto client = TlsClient(server.Port(), Ca(File("ca.pem")));
  ASSERT_NO_THROW(client->Connect()) << server.Error();
  std::string sent;
  std::string received;
  for (size_t round = 0; round < 16; ++round) {
    std::string header(8 + round, static_cast<char>('a' + round));
    std::string payload(64 * 1024 + round * 777, static_cast<char>('A' + round));
    iovec pieces[] = {{header.data(), header.size()}, {payload.data(), payload.size()}};
    client->WriteVector(pieces, 2);
    client->Write("x", 1);
    sent += header + payload + "x";
    std::string back(header.size() + payload.size() + 1, '\0');
    client->ReadBuffer(back.data(), back.size());
    received += back;
  }
  EXPECT_EQ(received, sent);
  EXPECT_TRUE(client->Clean());
}

// A receive that must not wait takes every whole record that is there already, not one at a
// time: the server writes a file's bytes in pieces as large as its buffer.
TEST_F(TlsStream, AReceiveThatMustNotWaitTakesTheRecordsThatAreThere) {
  constexpr size_t CSent = 4 * 16 * 1024; // four full records
  std::promise<void> written;
  std::atomic<int> reads{0};
  std::string got;
  TTlsEcho server(ServerContext(), [&](int AFd) {
    TTlsStream stream(ServerContext());
    stream.Open(AFd, 5000);
    // Over loopback a write has reached the peer's socket once it returned.
    written.get_future().wait();
    std::vector<char> buffer(2 * CSent);
    for (int waits = 0; got.size() < CSent && waits < 500;) {
      const ssize_t n = stream.Receive(AFd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        ++reads;
        got.append(buffer.data(), static_cast<size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        pollfd watched{AFd, POLLIN, 0};
        ::poll(&watched, 1, 10);
        ++waits;
      } else {
        return;
      }
    }
  });
  auto client = TlsClient(server.Port(), Ca(File("ca.pem")));
  ASSERT_NO_THROW(client->Connect()) << server.Error();
  const std::string sent(CSent, 'r');
  client->Write(sent.data(), sent.size());
  written.set_value();
  server.Join();
  EXPECT_TRUE(got == sent) << got.size() << " of " << CSent << " bytes";
  // One record a read would take four.
  EXPECT_LE(reads.load(), 2);
}

// Who is trusted: the CA given, or the pinned key alone; never a certificate the store does
// not know, one made out to another name, or a key other than the pinned one.
TEST_F(TlsStream, TheClientChecksTheChainTheNameOrThePin) {
  const std::string serverKey = KeySha256OfCertificateFile(File("server.pem"));
  const std::string otherKey = KeySha256OfCertificateFile(File("self.pem"));
  ASSERT_EQ(serverKey.size(), 64u);
  ASSERT_NE(serverKey, otherKey);
  const struct {
    const char* Name;
    std::string Certificate;
    TTlsClientConfig Config;
    std::string Host;
    std::string Error; // empty: trusted
  } cases[] = {
      {"the CA given", "server", Ca(File("ca.pem")), "127.0.0.1", ""},
      {"a host name the certificate names", "server", Ca(File("ca.pem")), "localhost", ""},
      {"another host name", "server", Ca(File("ca.pem")), "example.invalid",
       "the server's certificate is not made out to \"example.invalid\""},
      {"the system's store",
       "server",
       {},
       "127.0.0.1",
       "the server's certificate is not trusted: unable to get local issuer certificate"},
      {"self-signed", "self", Ca(File("ca.pem")), "127.0.0.1",
       "the server's certificate is not trusted: self-signed certificate"},
      {"pinned", "self", Pin(otherKey), "127.0.0.1", ""},
      {"pinned, in capitals", "self", Pin(Upper(otherKey)), "127.0.0.1", ""},
      {"another key pinned", "server", Pin(otherKey), "127.0.0.1",
       "the server's key is not the pinned one: its SHA-256 is " + serverKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTlsEcho server(ServerContext(c.Certificate));
    auto client = TlsClient(server.Port(), c.Config, c.Host);
    if (c.Error.empty()) {
      ASSERT_NO_THROW(client->Connect());
      client->Write("ping", 4);
      char back[4];
      client->ReadBuffer(back, 4);
      EXPECT_EQ(std::string(back, 4), "ping");
    } else {
      try {
        client->Connect();
        ADD_FAILURE() << "connected";
      } catch (const ESocketError& e) {
        EXPECT_EQ(std::string(e.what()), c.Error);
        EXPECT_EQ(FailureOf(e, TFailureKind::Unreachable).Kind, TFailureKind::Untrusted);
      }
    }
  }
}

// Peers that do not speak TLS, or stop in the middle of the handshake: each ends in a line
// that says so, at once or at the handshake's deadline, never in a hang.
TEST_F(TlsStream, APeerThatDoesNotSpeakTlsEndsTheHandshakeWithAReason) {
  const auto plainAnswer = [](int AFd) {
    char request[512];
    pollfd watched{AFd, POLLIN, 0};
    ::poll(&watched, 1, 2000);
    [[maybe_unused]] const ssize_t got = ::recv(AFd, request, sizeof request, 0);
    // A packet's length words, as a plain server's answer begins.
    const char answer[] = "\x1c\0\0\0\x18\0\0\0[Response]\r\nCode=0\r\n";
    [[maybe_unused]] const ssize_t sent = ::send(AFd, answer, sizeof answer - 1, MSG_NOSIGNAL);
    ::usleep(200 * 1000);
  };
  const auto closes = [](int AFd) {
    char request[512];
    pollfd watched{AFd, POLLIN, 0};
    ::poll(&watched, 1, 2000);
    [[maybe_unused]] const ssize_t got = ::recv(AFd, request, sizeof request, 0);
  };
  const auto stalls = [](int) { ::usleep(1500 * 1000); };
  const struct {
    const char* Name;
    std::function<void(int)> Serve;
    std::string Error;
    TFailureKind Kind; // as a connect reports it: permanent for a peer that speaks no TLS
  } cases[] = {
      {"a plain server answers", plainAnswer, "the server does not speak TLS",
       TFailureKind::Protocol},
      {"a plain server closes", closes,
       "the server does not speak TLS (it ended the connection during the handshake)",
       TFailureKind::Protocol},
      {"the handshake stalls", stalls, "the TLS handshake did not finish within 300 ms",
       TFailureKind::Unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTlsEcho server(ServerContext(), c.Serve);
    auto client = TlsClient(server.Port(), Ca(File("ca.pem")));
    client->SetConnectTimeout(300);
    const auto begun = std::chrono::steady_clock::now();
    try {
      client->Connect();
      ADD_FAILURE() << "connected";
    } catch (const ESocketError& e) {
      EXPECT_EQ(std::string(e.what()), c.Error);
      EXPECT_EQ(FailureOf(e, TFailureKind::Unreachable).Kind, c.Kind);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
  }

  // The server's side: a plain client's request where the handshake should be ends at once,
  // with an alert or without a word, and the server says why.
  TTlsEcho server(ServerContext());
  TTcpClient plain;
  plain.SetHost("127.0.0.1");
  plain.SetPort(server.Port());
  plain.SetReadTimeout(2000);
  plain.Connect();
  const char request[] = "\x01\x1c\0\0\0\x18\0\0\0[Request]\r\nCommand=Login\r\n";
  plain.Write(request, sizeof request - 1);
  const auto begun = std::chrono::steady_clock::now();
  try {
    for (;;) {
      char byte = 0;
      plain.ReadBuffer(&byte, 1);
    }
  } catch (const ESocketError&) {
    // closed or reset, the server having left the request unread
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
  server.Join();
  EXPECT_EQ(server.Error(), "the client does not speak TLS");
}

// Sets SSL_CERT_FILE while it lives: the CA file stands in for the system's store.
class TSystemStore {
public:
  explicit TSystemStore(const std::string& AFile) { ::setenv("SSL_CERT_FILE", AFile.c_str(), 1); }
  ~TSystemStore() { ::unsetenv("SSL_CERT_FILE"); }
  TSystemStore(const TSystemStore&) = delete;
  TSystemStore& operator=(const TSystemStore&) = delete;
};

// Trust on first use through real handshakes: what the store rejects goes to known_servers,
// what it accepts or a strict setting decides never does; a server without a record is
// refused, accepted without a question or after one, and a changed key is refused.
TEST_F(TlsStream, AChainTheStoreRejectsGoesToTheKnownServersFile) {
  const std::string self = Certificates().RecordedDigest("self");
  const std::string other = Certificates().RecordedDigest("other");
  ASSERT_NE(self, other);
  enum class TAsk { None, Yes, No };
  const struct {
    const char* Name;
    std::string Certificate; // the server's
    std::string Host;        // the name the client checks
    std::string Store;       // the system's store (a CA file), empty: the machine's own
    std::string CaFile;      // strict
    std::string Records;     // known_servers before, "PORT" standing for the server's port
    bool AcceptNew;
    TAsk Ask;
    std::optional<TPeerTrust> Refused; // by known_servers; none: connected or ErrorText
    std::string ErrorText;             // of a refusal that is not known_servers'
    int Questions;
    int Connections; // the server saw
    std::string RecordsAfter;
  } cases[] = {
      {"no record, nobody asked", "self", "127.0.0.1", "", "", "", false, TAsk::None,
       TPeerTrust::Unknown, "", 0, 1, ""},
      {"no record, accepted without a question", "self", "127.0.0.1", "", "", "", true, TAsk::None,
       std::nullopt, "", 0, 1, "127.0.0.1:PORT " + self + "\n"},
      {"no record, a person says yes: connected again", "self", "127.0.0.1", "", "", "", false,
       TAsk::Yes, std::nullopt, "", 1, 2, "127.0.0.1:PORT " + self + "\n"},
      {"no record, a person says no", "self", "127.0.0.1", "", "", "", false, TAsk::No,
       TPeerTrust::Declined, "", 1, 1, ""},
      {"recorded", "self", "127.0.0.1", "", "", "127.0.0.1:PORT " + self + "\n", false, TAsk::No,
       std::nullopt, "", 0, 1, "127.0.0.1:PORT " + self + "\n"},
      {"a changed key, even with accept-new", "other", "127.0.0.1", "", "",
       "# mine\n127.0.0.1:PORT " + self + "\n", true, TAsk::Yes, TPeerTrust::Changed, "", 0, 1,
       "# mine\n127.0.0.1:PORT " + self + "\n"},
      {"another name the store rejects, recorded under that name", "server", "example.invalid",
       File("ca.pem"), "", "", true, TAsk::None, std::nullopt, "", 0, 1,
       "example.invalid:PORT " + Certificates().RecordedDigest("server") + "\n"},
      {"the store vouches: the file is never read", "server", "127.0.0.1", File("ca.pem"), "",
       "not a record\n", false, TAsk::Yes, std::nullopt, "", 0, 1, "not a record\n"},
      {"a CA file is strict: a record does not help", "self", "127.0.0.1", "", File("ca.pem"),
       "127.0.0.1:PORT " + self + "\n", true, TAsk::Yes, std::nullopt,
       "the server's certificate is not trusted: self-signed certificate", 0, 1,
       "127.0.0.1:PORT " + self + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const test::TTempDir dir;
    const std::string file = dir / "known_servers";
    TTlsEcho server(ServerContext(c.Certificate), {}, c.Connections);
    const std::string port = std::to_string(server.Port());
    const auto withPort = [&](std::string AText) {
      for (size_t at = AText.find("PORT"); at != std::string::npos; at = AText.find("PORT")) {
        AText.replace(at, 4, port);
      }
      return AText;
    };
    if (!c.Records.empty()) {
      test::WriteFile(file, withPort(c.Records));
    }
    int questions = 0;
    TTlsClientConfig config;
    config.CaFile = c.CaFile;
    config.FirstUse.KnownServersFile = file;
    config.FirstUse.AcceptNew = c.AcceptNew;
    if (c.Ask != TAsk::None) {
      config.FirstUse.Ask = [&](const TPeerCheck& ACheck) {
        ++questions;
        EXPECT_EQ(ACheck.Digest, self);
        EXPECT_EQ(ACheck.Server, "127.0.0.1:" + port);
        EXPECT_EQ(ACheck.Reason, "self-signed certificate");
        return c.Ask == TAsk::Yes ? TFirstUseAnswer::Accept : TFirstUseAnswer::Decline;
      };
    }
    std::optional<TSystemStore> store;
    if (!c.Store.empty()) {
      store.emplace(c.Store);
    }
    auto client = TlsClient(server.Port(), config, c.Host);
    store.reset();
    const bool refused = c.Refused.has_value() || !c.ErrorText.empty();
    try {
      client->Connect();
      EXPECT_FALSE(refused) << "connected";
      client->Write("ping", 4);
      char back[4];
      client->ReadBuffer(back, 4);
      EXPECT_EQ(std::string(back, 4), "ping");
    } catch (const ESocketError& e) {
      EXPECT_TRUE(refused) << e.what();
      const TFailure failure = FailureOf(e, TFailureKind::Unreachable);
      EXPECT_EQ(failure.Kind, TFailureKind::Untrusted);
      if (c.Refused) {
        ASSERT_TRUE(failure.Peer) << e.what();
        EXPECT_EQ(failure.Peer->Trust, *c.Refused);
        EXPECT_EQ(failure.Peer->Server, "127.0.0.1:" + port);
        EXPECT_EQ(failure.Peer->Digest, Certificates().RecordedDigest(c.Certificate));
        EXPECT_EQ(failure.Peer->File, file);
        EXPECT_EQ(failure.Peer->Line, *c.Refused == TPeerTrust::Changed ? 2 : 0);
        EXPECT_EQ(failure.Text, PeerCheckText(*failure.Peer));
      } else {
        EXPECT_EQ(failure.Text, c.ErrorText);
        EXPECT_FALSE(failure.Peer);
      }
    }
    client->Close();
    server.Join();
    EXPECT_EQ(questions, c.Questions);
    EXPECT_EQ(server.Accepted(), c.Connections);
    EXPECT_EQ(fs::exists(file) ? test::ReadFile(file) : "", withPort(c.RecordsAfter));
  }
}

} // namespace
} // namespace ostrell
