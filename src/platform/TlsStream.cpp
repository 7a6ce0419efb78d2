#include "ostrell/platform/TlsStream.h"

#include "ostrell/platform/Clock.h"
#include "ostrell/platform/Exception.h"
#include "platform/Convert.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

namespace ostrell {

namespace {

// The reason of the last OpenSSL failure on this thread, for people.
std::string OpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "unknown reason";
}

// The SHA-256 of the certificate's SubjectPublicKeyInfo, its 32 bytes; empty when it
// cannot be taken.
std::string KeySha256(X509* ACertificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(ACertificate), &der);
  if (length <= 0) {
    return {};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool ok =
      EVP_Digest(der, static_cast<size_t>(length), digest, &size, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  return ok ? std::string(reinterpret_cast<const char*>(digest), size) : std::string();
}

// Lets the handshake finish whatever the chain is, so that the known_servers file can be
// asked about a chain the store rejects. The first fault found is kept (in the long the
// connection's app data points to): later ones follow from it and say less ("unable to
// verify the first certificate" after "unable to get local issuer certificate").
int LetTheHandshakeFinish(int APreverified, X509_STORE_CTX* AStore) {
  if (APreverified == 0) {
    SSL* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(AStore, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (auto* first = ssl != nullptr ? static_cast<long*>(SSL_get_app_data(ssl)) : nullptr;
        first != nullptr && *first == X509_V_OK) {
      *first = X509_STORE_CTX_get_error(AStore);
    }
  }
  return 1;
}

bool IsNameMismatch(long AVerdict) {
  return AVerdict == X509_V_ERR_HOSTNAME_MISMATCH || AVerdict == X509_V_ERR_IP_ADDRESS_MISMATCH;
}

// Why the chain was rejected, in a few words: "self-signed certificate".
std::string ChainReason(long AVerdict, const std::string& AServerName) {
  if (IsNameMismatch(AVerdict)) {
    return "it is not made out to \"" + AServerName + "\"";
  }
  return X509_verify_cert_error_string(AVerdict);
}

// The same as the line of a refusal.
std::string ChainProblem(long AVerdict, const std::string& AServerName) {
  if (IsNameMismatch(AVerdict)) {
    return "the server's certificate is not made out to \"" + AServerName + "\"";
  }
  return "the server's certificate is not trusted: " + ChainReason(AVerdict, AServerName);
}

// The address and port of the connection's peer as known_servers names it, for a client
// that was given no name.
std::string PeerServer(int AFd, const std::string& AServerName) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(AFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw ETlsError(ETlsError::TReason::Failed,
                    std::string("the server's address is not known: ") + std::strerror(errno));
  }
  char text[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  } else {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  }
  return ServerKeyName(AServerName.empty() ? std::string(text) : AServerName, port);
}

bool IsIpAddress(const std::string& AName) {
  unsigned char address[16];
  return ::inet_pton(AF_INET, AName.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, AName.c_str(), address) == 1;
}

// Sets or clears O_NONBLOCK for as long as it lives.
class TNonBlocking {
public:
  explicit TNonBlocking(int AFd) : FFd(AFd), FFlags(::fcntl(AFd, F_GETFL)) {
    if (FFlags >= 0 && (FFlags & O_NONBLOCK) == 0) {
      ::fcntl(AFd, F_SETFL, FFlags | O_NONBLOCK);
    }
  }
  ~TNonBlocking() {
    if (FFlags >= 0 && (FFlags & O_NONBLOCK) == 0) {
      ::fcntl(FFd, F_SETFL, FFlags);
    }
  }
  TNonBlocking(const TNonBlocking&) = delete;
  TNonBlocking& operator=(const TNonBlocking&) = delete;

private:
  int FFd;
  int FFlags;
};

constexpr size_t CReadAheadBytes = 64 * 1024;

SSL_CTX* NewContext(bool AServer) {
  SSL_CTX* ctx = SSL_CTX_new(AServer ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) {
    throw Exception("TLS cannot be set up: " + OpenSslReason());
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A send may end after whole records (as a partial sendmsg does), and its retry after
  // EAGAIN may come from another buffer with the same bytes.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The packets carry their own lengths: a connection that ends without TLS's closing alert
  // ends like a plain one, and a packet cut short is seen as such above.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Records are read from the socket several at a time, not a header and then a body with a
  // system call each: a file's bytes come as a long run of full records.
  SSL_CTX_set_read_ahead(ctx, 1);
  // TLS 1.3's own suites, AES-128-GCM first: as safe, and the quickest where the processor
  // has AES instructions, which is where a file's bytes are the cost. TLS 1.2 keeps
  // OpenSSL's list.
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                "TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set_default_read_buffer_len(ctx, CReadAheadBytes);
  return ctx;
}

constexpr size_t CGatherBelow = 1024;

// Tells a peer that spoke no TLS what it met (a fatal "protocol_version" alert, a record
// that a client of this protocol recognises where it expected an answer), ends our side of
// the connection and reads what the peer has sent so far (a request's worth at most), so
// that closing it sends no reset, which could cost the peer the alert.
void LeaveInOrder(int AFd) {
  static constexpr unsigned char CAlert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46};
  [[maybe_unused]] const ssize_t sent =
      ::send(AFd, CAlert, sizeof CAlert, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(AFd, SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 16; ++i) {
    if (::recv(AFd, sink, sizeof sink, MSG_DONTWAIT) <= 0) {
      break;
    }
  }
}

} // namespace

TTlsContext::TTlsContext(ssl_ctx_st* ACtx, bool AServer, std::string APin)
    : FCtx(ACtx), FServer(AServer), FPin(std::move(APin)) {}

TTlsContext::~TTlsContext() {
  SSL_CTX_free(FCtx);
}

std::shared_ptr<TTlsContext> TTlsContext::Client(const TTlsClientConfig& AConfig) {
  if (!AConfig.PinSha256.empty() && !IsSha256Hex(AConfig.PinSha256)) {
    throw Exception("the pinned key digest must be 64 hexadecimal digits (SHA-256)");
  }
  SSL_CTX* ctx = NewContext(false);
  std::shared_ptr<TTlsContext> context(new TTlsContext(ctx, false, LowerAscii(AConfig.PinSha256)));
  if (!AConfig.PinSha256.empty()) {
    // The key alone decides, after the handshake: the chain is not asked.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return context;
  }
  const bool firstUse = AConfig.CaFile.empty() && !AConfig.FirstUse.KnownServersFile.empty();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, firstUse ? LetTheHandshakeFinish : nullptr);
  if (firstUse) {
    context->FFirstUse = std::make_unique<TServerTrust>(AConfig.FirstUse);
  }
  ERR_clear_error();
  if (!AConfig.CaFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, AConfig.CaFile.c_str(), nullptr) != 1) {
      throw Exception("the certificates of \"" + AConfig.CaFile +
                      "\" cannot be read: " + OpenSslReason());
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    throw Exception("the system's certificate store cannot be read: " + OpenSslReason());
  }
  return context;
}

std::shared_ptr<TTlsContext> TTlsContext::Server(const std::string& ACertFile,
                                                 const std::string& AKeyFile) {
  SSL_CTX* ctx = NewContext(true);
  std::shared_ptr<TTlsContext> context(new TTlsContext(ctx, true, {}));
  // No session tickets: nothing arrives after the handshake that the client did not ask for.
  SSL_CTX_set_num_tickets(ctx, 0);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, ACertFile.c_str()) != 1) {
    throw Exception("the certificate \"" + ACertFile + "\" cannot be used: " + OpenSslReason());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, AKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw Exception("the key \"" + AKeyFile + "\" cannot be used: " + OpenSslReason());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    throw Exception("the key \"" + AKeyFile + "\" does not belong to the certificate \"" +
                    ACertFile + "\"");
  }
  return context;
}

TTlsStream::TTlsStream(std::shared_ptr<TTlsContext> AContext, std::string AServerName)
    : FContext(std::move(AContext)), FServerName(std::move(AServerName)) {}

TTlsStream::~TTlsStream() {
  SSL_free(FSsl);
}

void TTlsStream::Open(int AFd, int ATimeoutMS) {
  SSL_free(FSsl);
  FSsl = SSL_new(FContext->Native());
  if (FSsl == nullptr || SSL_set_fd(FSsl, AFd) != 1) {
    throw Exception("TLS cannot be set up: " + OpenSslReason());
  }
  const bool server = FContext->IsServer();
  FChainError = X509_V_OK;
  SSL_set_app_data(FSsl, &FChainError);
  if (server) {
    SSL_set_accept_state(FSsl);
  } else {
    SSL_set_connect_state(FSsl);
    if (!FServerName.empty()) {
      if (IsIpAddress(FServerName)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FSsl), FServerName.c_str());
      } else {
        SSL_set_tlsext_host_name(FSsl, FServerName.c_str());
        SSL_set1_host(FSsl, FServerName.c_str());
      }
    }
  }
  const std::string peer = server ? "the client" : "the server";
  {
    // The handshake waits with poll, so that its deadline holds and a shutdown of the socket
    // (a cancel) ends it at once.
    const TNonBlocking nonBlocking(AFd);
    const TClock::time_point deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMS);
    for (;;) {
      ERR_clear_error();
      const int result = SSL_do_handshake(FSsl);
      if (result == 1) {
        break;
      }
      const int error = SSL_get_error(FSsl, result);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        int wait = -1;
        if (ATimeoutMS > 0) {
          const int64_t left = MilliSecondsBetween(TClock::now(), deadline);
          if (left <= 0) {
            throw ETlsError(ETlsError::TReason::Failed, "the TLS handshake did not finish within " +
                                                            std::to_string(ATimeoutMS) + " ms");
          }
          wait = static_cast<int>(left);
        }
        pollfd watched{AFd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (::poll(&watched, 1, wait) < 0 && errno != EINTR) {
          throw ETlsError(ETlsError::TReason::Failed,
                          std::string("TLS handshake: ") + std::strerror(errno));
        }
        continue;
      }
      if (!server && SSL_get_verify_result(FSsl) != X509_V_OK) {
        throw ETlsError(ETlsError::TReason::Untrusted,
                        ChainProblem(SSL_get_verify_result(FSsl), FServerName));
      }
      const unsigned long code = ERR_peek_last_error();
      const int reason = ERR_GET_REASON(code);
      if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_HTTP_REQUEST ||
          reason == SSL_R_PACKET_LENGTH_TOO_LONG || reason == SSL_R_UNSUPPORTED_PROTOCOL) {
        if (server) {
          // A plain client's request is what it sent. Closed unread, it would turn the close
          // into a reset, which may cost the client the alert that tells it what it met.
          LeaveInOrder(AFd);
        }
        throw ETlsError(ETlsError::TReason::NotTls, peer + " does not speak TLS");
      }
      if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
        throw ETlsError(ETlsError::TReason::NotTls,
                        peer + " does not speak TLS (it ended the connection during the "
                               "handshake)");
      }
      throw ETlsError(ETlsError::TReason::Failed, "the TLS handshake failed: " + OpenSslReason());
    }
  }
  if (server) {
    return;
  }
  std::string key;
  if (X509* certificate = SSL_get1_peer_certificate(FSsl)) {
    key = KeySha256(certificate);
    X509_free(certificate);
  }
  FPeerKey = HexOf(key);
  const std::string& pin = FContext->PinSha256();
  if (!pin.empty() && FPeerKey != pin) {
    throw ETlsError(ETlsError::TReason::Untrusted,
                    "the server's key is not the pinned one: its SHA-256 is " +
                        (FPeerKey.empty() ? std::string("unknown") : FPeerKey));
  }
  TServerTrust* const firstUse = FContext->FirstUse();
  if (firstUse == nullptr || SSL_get_verify_result(FSsl) == X509_V_OK) {
    return;
  }
  const long verdict = FChainError != X509_V_OK ? FChainError : SSL_get_verify_result(FSsl);
  if (key.empty()) {
    throw ETlsError(ETlsError::TReason::Untrusted, "the server showed no key");
  }
  if (firstUse->Decide(PeerServer(AFd, FServerName), KeyDigestText(key),
                       ChainReason(verdict, FServerName)) == TTrustOutcome::ConnectAgain) {
    throw ETlsError(ETlsError::TReason::ConnectAgain, "the server's key was accepted just now");
  }
}

ssize_t TTlsStream::Failed(int AResult) {
  const int saved = errno;
  const int error = SSL_get_error(FSsl, AResult);
  switch (error) {
  case SSL_ERROR_WANT_READ:
  case SSL_ERROR_WANT_WRITE:
    // A signal that broke a blocking wait is no time-out.
    errno = saved == EINTR ? EINTR : EAGAIN;
    return -1;
  case SSL_ERROR_ZERO_RETURN:
    return 0;
  case SSL_ERROR_SYSCALL:
    if (saved == 0) {
      return 0; // the peer closed without a close_notify: the end all the same
    }
    errno = saved;
    return -1;
  default:
    errno = EPROTO;
    return -1;
  }
}

template <typename TCall> ssize_t TTlsStream::Run(TCall ACall) {
  // errno and OpenSSL's error queue hold only what this call leaves.
  ERR_clear_error();
  errno = 0;
  size_t done = 0;
  const int result = ACall(done);
  return result == 1 ? static_cast<ssize_t>(done) : Failed(result);
}

ssize_t TTlsStream::Receive(int, void* ABuffer, size_t ACount, int AFlags) {
  auto* out = static_cast<char*>(ABuffer);
  const ssize_t first = Run([&](size_t& AGot) { return SSL_read_ex(FSsl, out, ACount, &AGot); });
  // A read gives one record at most. A caller that must not wait (the server, on its
  // non-blocking socket) gets what further records are there already too, so that a file's
  // bytes reach its partial in large writes; one that may block asks again itself, since a
  // further read could wait for bytes that nobody sends.
  if (first <= 0 || (AFlags & MSG_DONTWAIT) == 0) {
    return first;
  }
  size_t got = static_cast<size_t>(first);
  while (got < ACount) {
    size_t more = 0;
    ERR_clear_error();
    if (SSL_read_ex(FSsl, out + got, ACount - got, &more) != 1) {
      // Whatever ended it (nothing there yet, the peer's close, an error) shows again at the
      // next call; what was read so far is the caller's.
      ERR_clear_error();
      break;
    }
    got += more;
  }
  return static_cast<ssize_t>(got);
}

ssize_t TTlsStream::Send(int, const msghdr& AMessage, int) {
  // Record after record until the whole message is out: a record is 16 KiB at most, and a
  // return after each (as SSL_MODE_ENABLE_PARTIAL_WRITE makes it) would read as a socket that
  // took less than it was given. Only a socket that takes no more ends the call short.
  size_t total = 0;
  for (;;) {
    const iovec* piece = AMessage.msg_iov;
    const iovec* const end = piece + AMessage.msg_iovlen;
    size_t skip = total;
    while (piece != end && skip >= piece->iov_len) {
      skip -= piece->iov_len;
      ++piece;
    }
    if (piece == end) {
      return static_cast<ssize_t>(total);
    }
    const void* data = static_cast<const char*>(piece->iov_base) + skip;
    size_t count = piece->iov_len - skip;
    if (count < CGatherBelow && piece + 1 != end) {
      // A packet's length words and header: in one record with what follows, not in one of
      // their own.
      if (!FGather) {
        FGather = std::make_unique<std::array<char, 16 * 1024>>();
      }
      size_t gathered = 0;
      size_t from = skip;
      for (const iovec* p = piece; p != end && gathered < FGather->size(); ++p) {
        const size_t take = std::min(p->iov_len - from, FGather->size() - gathered);
        std::memcpy(FGather->data() + gathered, static_cast<const char*>(p->iov_base) + from, take);
        gathered += take;
        from = 0;
      }
      data = FGather->data();
      count = gathered;
    }
    const ssize_t written =
        Run([&](size_t& AWritten) { return SSL_write_ex(FSsl, data, count, &AWritten); });
    if (written <= 0) {
      // What went out before stays counted; the caller comes back for the rest.
      return total > 0 ? static_cast<ssize_t>(total) : written;
    }
    total += static_cast<size_t>(written);
  }
}

ssize_t TTlsStream::Peek(int AFd) {
  if (SSL_pending(FSsl) > 0) {
    return 1;
  }
  if (!SSL_has_pending(FSsl)) {
    char c = 0;
    const ssize_t raw = ::recv(AFd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (raw <= 0) {
      return raw;
    }
  }
  // Records are there: whether they carry data (or only, say, a session ticket) shows once
  // they are read, which must not wait.
  const TNonBlocking nonBlocking(AFd);
  char c = 0;
  return Run([&](size_t& AGot) { return SSL_peek_ex(FSsl, &c, 1, &AGot); });
}

std::string TTlsStream::Version() const {
  return FSsl != nullptr ? SSL_get_version(FSsl) : "";
}

bool IsSha256Hex(std::string_view AText) {
  return AText.size() == 64 &&
         AText.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string KeySha256OfCertificateFile(const std::string& APath) {
  FILE* file = std::fopen(APath.c_str(), "re");
  if (file == nullptr) {
    throw Exception("the certificate \"" + APath + "\" cannot be read: " + std::strerror(errno));
  }
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (certificate == nullptr) {
    throw Exception("\"" + APath + "\" holds no certificate");
  }
  std::string digest = HexOf(KeySha256(certificate));
  X509_free(certificate);
  return digest;
}

} // namespace ostrell
