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
#include "utils/status.h"

namespace tarn::common::rpc {

class TlsContext {
 public:
  // Error texts name the setting or file that is wrong.
  static Result<std::shared_ptr<TlsContext>> ForServer(const TlsSettings& s);
  static Result<std::shared_ptr<TlsContext>> ForClient(const TlsSettings& s);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  asio::ssl::context& ssl() { return ctx_; }
  bool certMode() const { return certMode_; }
  // The pre-shared-key session handed to OpenSSL's callbacks (null in
  // certificate mode).
  SSL_SESSION* pskSession() const { return psk_; }

 private:
  explicit TlsContext(asio::ssl::context::method m) : ctx_(m) {}
  Status Init(const TlsSettings& s, bool server);

  asio::ssl::context ctx_;
  SSL_SESSION* psk_ = nullptr;
  bool certMode_ = false;
};

// A short text for an OpenSSL/Asio error (the reason string when there is one).
std::string TlsErrorText(const asio::error_code& ec);

}  // namespace tarn::common::rpc

#endif  // TARN_COMMON_RPC_TLS_CONTEXT_H_
