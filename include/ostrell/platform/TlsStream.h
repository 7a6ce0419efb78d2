#pragma once

#include "ostrell/platform/ByteStream.h"
#include "ostrell/platform/ServerTrust.h"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct ssl_ctx_st;
struct ssl_st;

namespace ostrell {

// What a TLS client holds the server to. Without CaFile the system's store judges the chain;
// with PinSha256 (the hexadecimal SHA-256 of the server key's SubjectPublicKeyInfo) the key
// alone decides and the chain is not asked. Both are strict: FirstUse counts only without
// either, for a chain the system's store rejects (ServerTrust.h says the order).
struct TTlsClientConfig {
  std::string CaFile;
  std::string PinSha256;
  TFirstUse FirstUse;
};

// One TLS configuration (OpenSSL's SSL_CTX), shared by every connection made with it.
// TLS 1.2 at least, 1.3 preferred.
class TTlsContext {
public:
  // Raise Exception with a text for people when the files cannot be used.
  static std::shared_ptr<TTlsContext> Client(const TTlsClientConfig& AConfig);
  static std::shared_ptr<TTlsContext> Server(const std::string& ACertFile,
                                             const std::string& AKeyFile);
  ~TTlsContext();
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;

  ssl_ctx_st* Native() const { return FCtx; }
  bool IsServer() const { return FServer; }
  const std::string& PinSha256() const { return FPin; }
  // The decision for a chain the system's store rejects; none: the store alone decides.
  TServerTrust* FirstUse() const { return FFirstUse.get(); }

private:
  TTlsContext(ssl_ctx_st* ACtx, bool AServer, std::string APin);

  ssl_ctx_st* FCtx;
  bool FServer;
  std::string FPin;
  std::unique_ptr<TServerTrust> FFirstUse;
};

// The connection's bytes through TLS: the handshake in Open, then records both ways. Works
// over a blocking socket (the client's, whose time-outs come from SO_RCVTIMEO and
// SO_SNDTIMEO and show as EAGAIN) and a non-blocking one (the server's, which waits with
// poll on EAGAIN). The bytes are never the file's, so nothing goes around user space.
class TTlsStream final : public IByteStream {
public:
  // AServerName: for a client, the host name or IP address the certificate must name (a
  // name is also sent as SNI); empty for a server.
  TTlsStream(std::shared_ptr<TTlsContext> AContext, std::string AServerName = {});
  ~TTlsStream() override;

  // The handshake within ATimeoutMS (0: no limit), then the client's checks. Raises
  // ETlsError with one line that says what went wrong (ETrustError when the known_servers
  // file refused the server, ConnectAgain after a person accepted its key).
  void Open(int AFd, int ATimeoutMS) override;
  ssize_t Receive(int AFd, void* ABuffer, size_t ACount, int AFlags) override;
  ssize_t Send(int AFd, const msghdr& AMessage, int AFlags) override;
  ssize_t Peek(int AFd) override;
  bool Direct() const override { return false; }

  // After Open: the hexadecimal SHA-256 of the peer key's SubjectPublicKeyInfo (empty
  // without a peer certificate), and the protocol ("TLSv1.3"). KeyDigestText gives the same
  // digest as known_servers writes it.
  const std::string& PeerKeySha256() const { return FPeerKey; }
  std::string Version() const;

private:
  // Maps a failed SSL call to the system-call contract: -1 with errno, or 0 for the end.
  ssize_t Failed(int AResult);
  // One SSL call that reports its count through its argument: that count, or Failed's.
  template <typename TCall> ssize_t Run(TCall ACall);

  std::shared_ptr<TTlsContext> FContext;
  std::string FServerName;
  ssl_st* FSsl = nullptr;
  std::string FPeerKey;
  long FChainError = 0; // the first fault of the chain the store found (X509_V_OK: none)
  // A small first piece (a packet's length words and header) goes out in one record with
  // the start of what follows it.
  std::unique_ptr<std::array<char, 16 * 1024>> FGather;
};

// The hexadecimal SHA-256 of the SubjectPublicKeyInfo of the first certificate in the PEM
// file APath: what PinSha256 compares with. Raises Exception when it cannot be read.
std::string KeySha256OfCertificateFile(const std::string& APath);
// 64 hexadecimal digits, in either case: the form of a pinned key's digest.
bool IsSha256Hex(std::string_view AText);

} // namespace ostrell
