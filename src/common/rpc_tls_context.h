// The OpenSSL contexts behind rpc_tls.h, for the RPC server and client of
// this library only (they include Asio's SSL layer).
//
// A context is built once and then shared by every connection of its
// server or client; OpenSSL makes that safe from any thread.
#ifndef TARN_COMMON_RPC_TLS_CONTEXT_H_
#define TARN_COMMON_RPC_TLS_CONTEXT_H_

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <memory>
#include <string>

#include "common/rpc_tls.h"
#include "utils/clock.h"
#include "utils/status.h"

namespace tarn::common::rpc {

class TlsContext {
 public:
  // Error texts name the setting or file that is wrong.
  // A server in pre-shared-key mode finds the keys in `keys` (the tokens it
  // accepts now; it may be replaced while the server runs).
  static Result<std::shared_ptr<TlsContext>> ForServer(const TlsSettings& s,
                                                       std::shared_ptr<Keyring> keys);
  static Result<std::shared_ptr<TlsContext>> ForClient(const TlsSettings& s);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  asio::ssl::context& ssl() { return ctx_; }
  bool certMode() const { return certMode_; }
  // Client: the key and the identity it is offered under (empty in
  // certificate mode). Each handshake gets a session made for it, stamped
  // with the clock's time, so the key never lapses however long the process
  // runs.
  const std::string& pskKey() const { return key_; }
  const std::string& pskIdentity() const { return identity_; }
  // Server: the accepted keys (null in certificate mode).
  const Keyring* keys() const { return keys_.get(); }
  Clock& clock() const { return *clock_; }

  // Whether the pre-shared key (or, in certificate mode, a verified
  // certificate) authenticated this finished handshake. False when the peer
  // completed it some other way; the connection must then be dropped.
  bool PeerProved(SSL* ssl) const;
  // Client: whether the server answered with a certificate where the key was
  // expected (it does not hold the token, or it is no master of ours).
  static bool OfferedCertificate(SSL* ssl);

 private:
  explicit TlsContext(asio::ssl::context::method m) : ctx_(m) {}
  Status Init(const TlsSettings& s, bool server);

  asio::ssl::context ctx_;
  std::string key_, identity_;     // client
  std::shared_ptr<Keyring> keys_;  // server
  Clock* clock_ = nullptr;
  bool certMode_ = false;
};

// A pre-shared-key session for `key` under TLS_AES_128_GCM_SHA256, stamped
// `createdUnix` and valid far beyond any process's life; null on failure.
SSL_SESSION* NewPskSession(SSL* ssl, std::string_view key, int64_t createdUnix);

// A short text for an OpenSSL/Asio error (the reason string when there is one).
std::string TlsErrorText(const asio::error_code& ec);

}  // namespace tarn::common::rpc

#endif  // TARN_COMMON_RPC_TLS_CONTEXT_H_
