// Transport security of the task RPC. Both roles speak TLS 1.3 by default,
// keyed by an external pre-shared key derived from the fleet's
// SecurityToken (scrypt, memory-hard, with a fixed salt of ours; one cipher
// suite, (EC)DHE always, no certificates, no session tickets). Each side
// proves the key to the other: a handshake in which the key was not used
// fails on both sides, so a worker never talks to a master that does not
// hold its token (a server that offers a certificate instead is refused).
// The key's identity names the derivation and a short tag of the key, so a
// master that accepts two tokens during a rotation tells them apart.
//
// With a certificate, key and CA file the two sides use mutual TLS instead:
// each checks the other's certificate against the CA, and the worker also
// checks that the master's certificate names the address it dialled.
//
// Modes (`RPCTLS`): "on" speaks TLS only; "off" speaks the plain protocol
// only; "allow" (master only) accepts both, telling them apart by the first
// byte a client sends (a TLS record starts with 0x16, the plain protocol
// with an HTTP request line).
//
// Pure values and functions: any thread may call them.
#ifndef TARN_COMMON_RPC_TLS_H_
#define TARN_COMMON_RPC_TLS_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.h"
#include "utils/status.h"

namespace tarn::common::rpc {

enum class TlsMode { kOn, kOff, kAllow };

// "on", "off" or "allow", without regard to letter case; empty means "on".
Result<TlsMode> ParseTlsMode(std::string_view text);
std::string_view TlsModeName(TlsMode mode);

struct TlsSettings {
  TlsMode mode = TlsMode::kOn;
  // The fleet's SecurityToken; the pre-shared key is derived from it.
  // Never logged.
  std::string token;
  // All three set: certificate mode (PEM files). None set: pre-shared key.
  std::string certFile;
  std::string keyFile;
  std::string caFile;
  // Master only: a second token still accepted while a fleet rotates to a
  // new one (PreviousSecurityToken); empty: none.
  std::string previousToken;
  // What pre-shared-key sessions are stamped with; null: the system clock.
  Clock* clock = nullptr;

  bool certMode() const { return !certFile.empty() || !keyFile.empty() || !caFile.empty(); }
  // Errors naming the key: some but not all certificate files, an unreadable
  // file, a certificate that has expired (by `clock`), "allow" on a worker
  // (`forServer` false), or no token for the key.
  Status Check(bool forServer) const;
};

// When the first certificate of a PEM file expires (Unix seconds); the
// error names the file. Sets tarn_rpc_certificate_expiry_seconds{file} to the
// seconds left by `clock` (negative once expired).
Result<int64_t> CertificateExpiry(const std::string& pemFile, Clock& clock);
// Certificates this close to their expiry draw a warning.
inline constexpr int64_t kCertificateWarnSeconds = 14 * 24 * 3600;

// The 32-byte key both roles derive from the token: scrypt (N 2^15, r 8,
// p 1: tens of milliseconds and 32 MiB), so that a captured handshake lets
// an observer test guesses only slowly. Derived once per token and process
// (a small cache keyed by the token's digest, never by the token).
Result<std::string> DerivePsk(std::string_view token);
// The identity under which a key is offered: the derivation's name and a
// tag of the key (the tag reveals no more than the handshake itself).
std::string PskIdentity(std::string_view key);

// The tokens a master accepts and their keys: the current one and, during a
// rotation, the previous one. Replaced as a whole (a configuration reload);
// a reader sees the old set or the new one. Any thread.
class Keyring {
 public:
  // Errors name SecurityToken (an empty current token) or the derivation.
  static Result<std::shared_ptr<Keyring>> Make(const std::string& current,
                                               const std::string& previous = "");
  Status Replace(const std::string& current, const std::string& previous);
  // Whether `token` is one of the accepted tokens (compared in constant time).
  bool Accepts(std::string_view token) const;
  // The key offered under `identity`, or empty when it names none of ours.
  std::string KeyFor(std::string_view identity) const;
  // How many tokens are accepted now (1 or 2).
  size_t size() const;

 private:
  struct Entry {
    std::string token, key, identity;
  };
  using Entries = std::vector<Entry>;
  static Result<std::shared_ptr<const Entries>> Derive(const std::string& current,
                                                       const std::string& previous);
  std::shared_ptr<const Entries> snapshot() const;

  mutable std::mutex mu_;
  std::shared_ptr<const Entries> entries_;  // guarded by mu_
};

// The first byte of a TLS handshake record.
inline constexpr unsigned char kTlsHandshakeByte = 0x16;

}  // namespace tarn::common::rpc

#endif  // TARN_COMMON_RPC_TLS_H_
