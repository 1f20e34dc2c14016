/*
 * Turns a shared token or a set of certificate files into TLS 1.3 contexts for both ends of the
 * RPC. With a token, scrypt derives a 32-byte key, an HMAC of that key names it, and each
 * handshake asks a callback for the key: the client offers its single one, the server looks the
 * offered identity up in a Keyring. With certificates, OpenSSL verifies both peers against the CA
 * file. Callbacks reach their TlsContext through a pointer that Init stores in the SSL_CTX, so the
 * context must outlive its handshakes. Derived keys are cached for the whole process, and a
 * Keyring swaps its entries as one immutable snapshot.
 */
#include "common/rpc_tls.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include "common/rpc_tls_context.h"
#include "utils/crypto_util/crypto_util.h"
#include "utils/fmt.h"
#include "utils/http_date.h"
#include "utils/metrics.h"

namespace tarn::common::rpc {
namespace {

// Fixed inputs of the key derivation. Changing any of them changes the key
// and splits a fleet: they are part of the wire protocol, and the identity
// names them so that a later change can be told apart.
constexpr std::string_view kPskSalt = "tarn task rpc psk salt v2";
// The numbers in kPskIdentityPrefix repeat these parameters: 15 is log2 of N (32768), then r = 8
// and p = 1. Change them together.
constexpr uint64_t kScryptN = uint64_t{1} << 15;
constexpr uint32_t kScryptR = 8;
constexpr uint32_t kScryptP = 1;
constexpr std::string_view kPskIdentityPrefix = "tarn-task-rpc-v2-scrypt-15-8-1:";
constexpr std::string_view kPskTagLabel = "tarn task rpc psk identity tag";
constexpr size_t kPskBytes = 32;
constexpr char kCipherSuite[] = "TLS_AES_128_GCM_SHA256";
// A pre-shared-key session outlives any process that holds it.
constexpr long kPskSessionSeconds = 100L * 365 * 24 * 3600;

// The static reserves the slot once per process, under C++'s thread-safe initialization, so Init's
// write and Owner's read use the same index.
int ContextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Set on a client's connection when the server sent a certificate.
int CertificateSeenIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

const TlsContext* Owner(SSL* ssl) {
  return static_cast<const TlsContext*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextIndex()));
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Client: offer our one key under its identity.
int UsePskSession(SSL* ssl, const EVP_MD* md, const unsigned char** id, size_t* idlen,
                  SSL_SESSION** sess) {
  *sess = nullptr;
  *id = nullptr;
  *idlen = 0;
  const TlsContext* owner = Owner(ssl);
  // Returning 1 with a null session means "no key to offer" and lets the handshake go on; 0 would
  // abort it.
  if (owner == nullptr || owner->pskKey().empty()) return 1;
  SSL_SESSION* s = NewPskSession(ssl, owner->pskKey(), owner->clock().NowUnix());
  if (s == nullptr) return 0;
  // OpenSSL passes a digest when the handshake hash is already fixed, as after a
  // HelloRetryRequest. A session with another hash cannot be used then, and it is freed here
  // because OpenSSL never receives it.
  if (md != nullptr && SSL_CIPHER_get_handshake_digest(SSL_SESSION_get0_cipher(s)) != md) {
    SSL_SESSION_free(s);
    return 1;
  }
  *sess = s;
  *id = Bytes(owner->pskIdentity());
  *idlen = owner->pskIdentity().size();
  // OpenSSL now owns the session, but the identity still points into the owner's string, which
  // must stay unchanged during the handshake.
  return 1;
}

// Server: the key named by the identity; any other identity finds none, and
// the handshake then fails (the server has no certificate to fall back on).
int FindPskSession(SSL* ssl, const unsigned char* identity, size_t identityLen,
                   SSL_SESSION** sess) {
  *sess = nullptr;
  const TlsContext* owner = Owner(ssl);
  if (owner == nullptr || owner->keys() == nullptr) return 1;
  std::string key = owner->keys()->KeyFor(
      std::string_view(reinterpret_cast<const char*>(identity), identityLen));
  if (key.empty()) return 1;
  *sess = NewPskSession(ssl, key, owner->clock().NowUnix());
  // KeyFor returned a copy of the key and the session holds its own, so this one is wiped whether
  // or not the session was made.
  OPENSSL_cleanse(key.data(), key.size());
  return *sess != nullptr ? 1 : 0;
}

// Client in pre-shared-key mode: a certificate means the server did not take
// our key. Refuse it, and remember why for the error text.
int RefuseCertificate(int /*preverifyOk*/, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // Only non-null matters to OfferedCertificate; the connection's own pointer serves as a marker
  // that needs no allocation or cleanup.
  if (ssl != nullptr) SSL_set_ex_data(ssl, CertificateSeenIndex(), ssl);
  return 0;
}

std::string LastOpenSslError() {
  // Takes the oldest queued error and drops the rest, so that a later failure on this thread is
  // not explained by a stale entry.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : Sprintf("error %d", e);
}

bool Readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

metrics::Family<metrics::Gauge>& CertificateExpirySeconds() {
  static auto& f = metrics::DefaultRegistry().Gauges(
      "tarn_rpc_certificate_expiry_seconds",
      "Seconds until the task RPC certificate (RPCCertFile) expires; negative once expired.",
      {"file"});
  return f;
}

}  // namespace

// Case is ignored and empty text means on: "" and "ON" both give kOn, while "yes" is an error.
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

// The order matters: a worker's allow is refused first, then off passes without looking at token
// or files. On, and allow on the master, need usable credentials.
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
    Clock& now = clock != nullptr ? *clock : SystemClock();
    // This also publishes the expiry gauge, so a certificate that the next test rejects still
    // shows up in the metrics.
    auto expiry = CertificateExpiry(certFile, now);
    if (!expiry.ok()) return Status::Errorf("RPCCertFile: %s", expiry.status().message());
    // The expiry second itself already counts as expired.
    if (*expiry <= now.NowUnix()) {
      return Status::Errorf(
          "RPCCertFile: the certificate in %s expired on %s: renew it (the agent takes a renewed "
          "file at its next configuration reload, or when it starts)",
          certFile, FormatRFC1123(*expiry));
    }
    return Status::OK();
  }
  if (token.empty())
    return Status::Error("SecurityToken: empty; the task RPC key is derived from it");
  return Status::OK();
}

namespace {

Result<std::string> Scrypt(std::string_view token) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  if (kdf == nullptr) return Status::Errorf("scrypt: %s", LastOpenSslError());
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so ours can go at once, even if creating
  // the context failed.
  EVP_KDF_free(kdf);
  if (kctx == nullptr) return Status::Errorf("scrypt: %s", LastOpenSslError());
  // OSSL_PARAM takes non-const pointers and stores no copies: these locals must live until
  // EVP_KDF_derive returns.
  std::string pass(token), salt(kPskSalt);
  uint64_t n = kScryptN;
  uint32_t r = kScryptR, p = kScryptP;
  // Scrypt needs about 128 * N * r bytes: 128 * 32768 * 8 is 32 MiB, which fits this 64 MiB limit.
  // Doubling N would exceed it once the small extra buffers are added.
  uint64_t maxMem = 64ull << 20;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, pass.data(), pass.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxMem),
      OSSL_PARAM_construct_end()};
  std::string out(kPskBytes, '\0');
  const int ok = EVP_KDF_derive(kctx, reinterpret_cast<unsigned char*>(out.data()), out.size(),
                                params);
  EVP_KDF_CTX_free(kctx);
  OPENSSL_cleanse(pass.data(), pass.size());
  if (ok != 1) return Status::Errorf("scrypt: %s", LastOpenSslError());
  return out;
}

// Keys already derived in this process, by the SHA-256 of their token.
class DerivedKeys {
 public:
  // Looks up, derives unlocked, then stores. Two threads that miss on the same token both derive
  // it, which costs time only: the results are equal and emplace keeps the first. Failures are not
  // cached.
  Result<std::string> Get(std::string_view token) {
    const crypto_util::Sha256Digest digest = crypto_util::Sha256(token);
    const std::string id(reinterpret_cast<const char*>(digest.data()), digest.size());
    {
      std::lock_guard lock(mu_);
      if (auto it = keys_.find(id); it != keys_.end()) return it->second;
    }
    auto key = Scrypt(token);  // outside the lock: tens of milliseconds
    if (!key.ok()) return key;
    std::lock_guard lock(mu_);
    // A full cache is wiped and started over: storing after 16 entries leaves just the new one.
    // Callers are unaffected because they hold copies.
    if (keys_.size() >= kMaxKeys) {
      for (auto& [d, k] : keys_) OPENSSL_cleanse(k.data(), k.size());
      keys_.clear();
    }
    keys_.emplace(id, *key);
    return key;
  }

 private:
  static constexpr size_t kMaxKeys = 16;
  std::mutex mu_;
  std::map<std::string, std::string> keys_;  // guarded by mu_
};

}  // namespace

Result<int64_t> CertificateExpiry(const std::string& pemFile, Clock& clock) {
  FILE* f = std::fopen(pemFile.c_str(), "r");
  if (f == nullptr) return Status::Errorf("cannot read %s", pemFile);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) {
    ERR_clear_error();
    return Status::Errorf("%s holds no PEM certificate", pemFile);
  }
  // The certificate's date is in UTC, hence timegm below; mktime would shift the expiry by the
  // local time zone.
  tm when{};
  const int ok = ASN1_TIME_to_tm(X509_get0_notAfter(cert), &when);
  X509_free(cert);
  if (ok != 1) return Status::Errorf("%s: unreadable expiry date", pemFile);
  const int64_t expiry = static_cast<int64_t>(timegm(&when));
  CertificateExpirySeconds().With({pemFile}).Set(static_cast<double>(expiry - clock.NowUnix()));
  return expiry;
}

Result<std::string> DerivePsk(std::string_view token) {
  if (token.empty()) return Status::Error("SecurityToken: empty");
  // Never destroyed, so a thread still deriving a key while the process exits does not touch a
  // dead cache.
  static DerivedKeys& cache = *new DerivedKeys;
  return cache.Get(token);
}

// Eight bytes of the HMAC become 16 hex digits after the prefix. Both ends compute the same name
// from the same key, and the name crosses the network in the clear without the key itself.
std::string PskIdentity(std::string_view key) {
  const std::string tag = crypto_util::HmacSha256(key, kPskTagLabel).substr(0, 8);
  return std::string(kPskIdentityPrefix) + crypto_util::HexEncode(tag);
}

Result<std::shared_ptr<const Keyring::Entries>> Keyring::Derive(const std::string& current,
                                                                const std::string& previous) {
  if (current.empty()) return Status::Error("SecurityToken: empty");
  auto entries = std::make_shared<Entries>();
  // The current token comes first, and an empty or repeated previous one is skipped: ("a", "") and
  // ("a", "a") give one entry, ("a", "b") gives two.
  for (const std::string* token : {&current, &previous}) {
    if (token->empty() || (token == &previous && previous == current)) continue;
    auto key = DerivePsk(*token);
    if (!key.ok()) return key.status();
    std::string identity = PskIdentity(*key);
    entries->push_back(Entry{*token, std::move(key).value(), std::move(identity)});
  }
  return std::shared_ptr<const Entries>(std::move(entries));
}

Result<std::shared_ptr<Keyring>> Keyring::Make(const std::string& current,
                                               const std::string& previous) {
  auto k = std::make_shared<Keyring>();
  if (Status st = k->Replace(current, previous); !st.ok()) return st;
  return k;
}

// The slow derivation runs before the lock is taken, and its failure returns with the old entries
// untouched. Readers holding a snapshot finish with the set they started with.
Status Keyring::Replace(const std::string& current, const std::string& previous) {
  auto entries = Derive(current, previous);
  if (!entries.ok()) return entries.status();
  std::lock_guard lock(mu_);
  entries_ = std::move(entries).value();
  return Status::OK();
}

std::shared_ptr<const Keyring::Entries> Keyring::snapshot() const {
  std::lock_guard lock(mu_);
  return entries_;
}

// Every entry is compared, with no early exit and a constant-time compare, so timing does not tell
// which entry matched. Sizes are tested first because CRYPTO_memcmp reads token.size() bytes from
// both sides.
bool Keyring::Accepts(std::string_view token) const {
  auto entries = snapshot();
  bool found = false;
  if (entries) {
    for (const Entry& e : *entries) {
      found |= e.token.size() == token.size() &&
               CRYPTO_memcmp(e.token.data(), token.data(), token.size()) == 0;
    }
  }
  return found;
}

// An empty result means no such identity, which is unambiguous because stored keys are never
// empty. A plain compare is enough: identities are sent in the clear.
std::string Keyring::KeyFor(std::string_view identity) const {
  auto entries = snapshot();
  if (entries) {
    for (const Entry& e : *entries)
      if (e.identity == identity) return e.key;
  }
  return {};
}

size_t Keyring::size() const {
  auto entries = snapshot();
  return entries ? entries->size() : 0;
}

// Builds the session object through which OpenSSL takes an external TLS 1.3 key. The key is copied
// in, and the caller owns the result; null means failure.
SSL_SESSION* NewPskSession(SSL* ssl, std::string_view key, int64_t createdUnix) {
  static const unsigned char kSuiteId[] = {0x13, 0x01};  // TLS_AES_128_GCM_SHA256
  const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kSuiteId);
  SSL_SESSION* s = SSL_SESSION_new();
  // The null tests must stay first: the later calls use both pointers and are skipped when either
  // is missing.
  if (cipher == nullptr || s == nullptr ||
      SSL_SESSION_set1_master_key(s, Bytes(key), key.size()) != 1 ||
      SSL_SESSION_set_cipher(s, cipher) != 1 ||
      SSL_SESSION_set_protocol_version(s, TLS1_3_VERSION) != 1 ||
      SSL_SESSION_set_time(s, static_cast<long>(createdUnix)) == 0 ||
      SSL_SESSION_set_timeout(s, kPskSessionSeconds) == 0) {
    SSL_SESSION_free(s);  // null is fine
    return nullptr;
  }
  return s;
}

// Meaningful after a completed handshake. X509_V_OK is also the result when the peer sent no
// certificate, so certificate mode relies on Init's verify_fail_if_no_peer_cert to exclude that
// case on the server.
bool TlsContext::PeerProved(SSL* ssl) const {
  if (certMode_) return SSL_get_verify_result(ssl) == X509_V_OK;
  // Our only way in is the pre-shared key: OpenSSL marks a handshake that
  // used it as a resumption.
  return SSL_session_reused(ssl) == 1;
}

bool TlsContext::OfferedCertificate(SSL* ssl) {
  return SSL_get_ex_data(ssl, CertificateSeenIndex()) != nullptr;
}

TlsContext::~TlsContext() { OPENSSL_cleanse(key_.data(), key_.size()); }

// The ring is set before Init, which makes one from the settings only when it is null. Since
// FindPskSession asks the ring at each handshake, a shared ring's new tokens apply without
// rebuilding the context.
Result<std::shared_ptr<TlsContext>> TlsContext::ForServer(const TlsSettings& s,
                                                          std::shared_ptr<Keyring> keys) {
  std::shared_ptr<TlsContext> c(new TlsContext(asio::ssl::context::tls_server));
  c->keys_ = std::move(keys);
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
  clock_ = s.clock != nullptr ? s.clock : &SystemClock();
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // PeerProved takes a resumed session as proof of the key, so ordinary resumption must stay off:
  // no tickets here, no session cache below.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // With SSL_OP_NO_TICKET alone, a TLS 1.3 server still sends stateful tickets; a count of zero
  // stops those too.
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
    // Without the second flag a server would let in a client that presents no certificate; on a
    // client it has no effect.
    ctx_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    return Status::OK();
  }
  // Must match the suite NewPskSession puts in its sessions, since a key is usable only with its
  // suite's hash.
  if (SSL_CTX_set_ciphersuites(ctx, kCipherSuite) != 1)
    return Status::Errorf("TLS cipher suite: %s", LastOpenSslError());
  if (server) {
    if (keys_ == nullptr) {
      auto keys = Keyring::Make(s.token, s.previousToken);
      if (!keys.ok()) return keys.status();
      keys_ = std::move(keys).value();
    }
    SSL_CTX_set_psk_find_session_callback(ctx, FindPskSession);
    return Status::OK();
  }
  // A client offers just the current token's key; previousToken matters to servers alone, which
  // accept both during a change of token.
  auto key = DerivePsk(s.token);
  if (!key.ok()) return key.status();
  key_ = std::move(key).value();
  identity_ = PskIdentity(key_);
  SSL_CTX_set_psk_use_session_callback(ctx, UsePskSession);
  // Any certificate is refused: a server that does not take our key has
  // nothing else to prove itself with.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, RefuseCertificate);
  return Status::OK();
}

// SSL errors carry an OpenSSL code whose reason text is preferred; a code without one falls
// through to the generic message.
std::string TlsErrorText(const asio::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason != nullptr) return reason;
  }
  if (ec == asio::ssl::error::stream_truncated) return "connection closed during the handshake";
  return ec.message();
}

}  // namespace tarn::common::rpc
