#include "common/rpc_tls.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cctype>
#include <mutex>

#include "common/rpc_tls_context.h"
#include "utils/fmt.h"

namespace tarn::common::rpc {
namespace {

// Fixed inputs of the key derivation. Changing any of them changes the key
// and splits a fleet: they are part of the wire protocol.
constexpr std::string_view kPskSalt = "tarn task rpc psk salt v1";
constexpr std::string_view kPskInfo = "tarn task rpc tls13 external psk";
constexpr unsigned char kPskIdentity[] = "tarn-task-rpc-v1";
constexpr size_t kPskIdentityLen = sizeof kPskIdentity - 1;
constexpr size_t kPskBytes = 32;
constexpr char kCipherSuite[] = "TLS_AES_128_GCM_SHA256";

int ContextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

const TlsContext* Owner(SSL* ssl) {
  return static_cast<const TlsContext*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextIndex()));
}

// Client: offer the one pre-shared key under our identity.
int UsePskSession(SSL* ssl, const EVP_MD* md, const unsigned char** id, size_t* idlen,
                  SSL_SESSION** sess) {
  const TlsContext* owner = Owner(ssl);
  SSL_SESSION* psk = owner ? owner->pskSession() : nullptr;
  if (psk == nullptr ||
      (md != nullptr && SSL_CIPHER_get_handshake_digest(SSL_SESSION_get0_cipher(psk)) != md)) {
    *sess = nullptr;
    *id = nullptr;
    *idlen = 0;
    return 1;
  }
  *sess = SSL_SESSION_dup(psk);
  *id = kPskIdentity;
  *idlen = kPskIdentityLen;
  return *sess != nullptr ? 1 : 0;
}

// Server: the key for our identity; any other identity finds none, and the
// handshake then fails (the server has no certificate to fall back on).
int FindPskSession(SSL* ssl, const unsigned char* identity, size_t identityLen,
                   SSL_SESSION** sess) {
  const TlsContext* owner = Owner(ssl);
  *sess = nullptr;
  if (owner == nullptr || owner->pskSession() == nullptr) return 1;
  if (identityLen != kPskIdentityLen ||
      CRYPTO_memcmp(identity, kPskIdentity, kPskIdentityLen) != 0)
    return 1;
  *sess = SSL_SESSION_dup(owner->pskSession());
  return *sess != nullptr ? 1 : 0;
}

std::string LastOpenSslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : Sprintf("error %d", e);
}

bool Readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

}  // namespace

Result<TlsMode> ParseTlsMode(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.empty() || lower == "on") return TlsMode::kOn;
  if (lower == "off") return TlsMode::kOff;
  if (lower == "allow") return TlsMode::kAllow;
  return Status::Errorf("%q is not on, off or allow", text);
}

std::string_view TlsModeName(TlsMode mode) {
  switch (mode) {
    case TlsMode::kOn:
      return "on";
    case TlsMode::kOff:
      return "off";
    case TlsMode::kAllow:
      return "allow";
  }
  return "on";
}

Status TlsSettings::Check(bool forServer) const {
  if (!forServer && mode == TlsMode::kAllow)
    return Status::Error("RPCTLS: allow is for the master only; a worker needs on or off");
  if (mode == TlsMode::kOff) return Status::OK();
  if (certMode()) {
    const std::pair<const char*, const std::string*> files[] = {
        {"RPCCertFile", &certFile}, {"RPCKeyFile", &keyFile}, {"RPCCAFile", &caFile}};
    for (const auto& [key, path] : files) {
      if (path->empty())
        return Status::Errorf("%s: certificate mode needs RPCCertFile, RPCKeyFile and RPCCAFile",
                              key);
      if (!Readable(*path)) return Status::Errorf("%s: cannot read %s", key, *path);
    }
    return Status::OK();
  }
  if (token.empty())
    return Status::Error("SecurityToken: empty; the task RPC key is derived from it");
  return Status::OK();
}

Result<std::string> DerivePsk(std::string_view token) {
  if (token.empty()) return Status::Error("SecurityToken: empty");
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return Status::Errorf("HKDF: %s", LastOpenSslError());
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (kctx == nullptr) return Status::Errorf("HKDF: %s", LastOpenSslError());
  std::string key(token), salt(kPskSalt), info(kPskInfo);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key.data(), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(kPskBytes, '\0');
  const int ok = EVP_KDF_derive(kctx, reinterpret_cast<unsigned char*>(out.data()), out.size(),
                                params);
  EVP_KDF_CTX_free(kctx);
  OPENSSL_cleanse(key.data(), key.size());
  if (ok != 1) return Status::Errorf("HKDF: %s", LastOpenSslError());
  return out;
}

TlsContext::~TlsContext() {
  if (psk_ != nullptr) SSL_SESSION_free(psk_);
}

Result<std::shared_ptr<TlsContext>> TlsContext::ForServer(const TlsSettings& s) {
  std::shared_ptr<TlsContext> c(new TlsContext(asio::ssl::context::tls_server));
  if (Status st = c->Init(s, true); !st.ok()) return st;
  return c;
}

Result<std::shared_ptr<TlsContext>> TlsContext::ForClient(const TlsSettings& s) {
  std::shared_ptr<TlsContext> c(new TlsContext(asio::ssl::context::tls_client));
  if (Status st = c->Init(s, false); !st.ok()) return st;
  return c;
}

Status TlsContext::Init(const TlsSettings& s, bool server) {
  SSL_CTX* ctx = ctx_.native_handle();
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (server) SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_ex_data(ctx, ContextIndex(), this);
  certMode_ = s.certMode();
  if (certMode_) {
    asio::error_code ec;
    ctx_.use_certificate_chain_file(s.certFile, ec);
    if (ec) return Status::Errorf("RPCCertFile %s: %s", s.certFile, TlsErrorText(ec));
    ctx_.use_private_key_file(s.keyFile, asio::ssl::context::pem, ec);
    if (ec) return Status::Errorf("RPCKeyFile %s: %s", s.keyFile, TlsErrorText(ec));
    if (SSL_CTX_check_private_key(ctx) != 1)
      return Status::Errorf("RPCKeyFile %s: does not match RPCCertFile", s.keyFile);
    ctx_.load_verify_file(s.caFile, ec);
    if (ec) return Status::Errorf("RPCCAFile %s: %s", s.caFile, TlsErrorText(ec));
    ctx_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    return Status::OK();
  }
  auto key = DerivePsk(s.token);
  if (!key.ok()) return key.status();
  if (SSL_CTX_set_ciphersuites(ctx, kCipherSuite) != 1)
    return Status::Errorf("TLS cipher suite: %s", LastOpenSslError());
  SSL* probe = SSL_new(ctx);
  if (probe == nullptr) return Status::Errorf("TLS: %s", LastOpenSslError());
  static const unsigned char kSuiteId[] = {0x13, 0x01};  // TLS_AES_128_GCM_SHA256
  const SSL_CIPHER* cipher = SSL_CIPHER_find(probe, kSuiteId);
  SSL_free(probe);
  psk_ = SSL_SESSION_new();
  if (cipher == nullptr || psk_ == nullptr ||
      SSL_SESSION_set1_master_key(psk_, reinterpret_cast<const unsigned char*>(key->data()),
                                  key->size()) != 1 ||
      SSL_SESSION_set_cipher(psk_, cipher) != 1 ||
      SSL_SESSION_set_protocol_version(psk_, TLS1_3_VERSION) != 1) {
    OPENSSL_cleanse(key->data(), key->size());
    return Status::Errorf("TLS pre-shared key: %s", LastOpenSslError());
  }
  OPENSSL_cleanse(key->data(), key->size());
  if (server) {
    SSL_CTX_set_psk_find_session_callback(ctx, FindPskSession);
  } else {
    SSL_CTX_set_psk_use_session_callback(ctx, UsePskSession);
  }
  return Status::OK();
}

std::string TlsErrorText(const asio::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason != nullptr) return reason;
  }
  if (ec == asio::ssl::error::stream_truncated) return "connection closed during the handshake";
  return ec.message();
}

}  // namespace tarn::common::rpc
