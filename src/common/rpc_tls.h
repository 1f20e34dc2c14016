// Transport security of the task RPC. Both roles speak TLS 1.3 by default,
// keyed by an external pre-shared key derived from the fleet's
// SecurityToken (HKDF-SHA256 with a fixed salt and label of ours, one
// cipher suite, no certificates, no session tickets). With a certificate,
// key and CA file the two sides use mutual TLS instead: each checks the
// other's certificate against the CA, and the worker also checks that the
// master's certificate names the address it dialled.
//
// Modes (`RPCTLS`): "on" speaks TLS only; "off" speaks the plain protocol
// only; "allow" (master only) accepts both, telling them apart by the first
// byte a client sends (a TLS record starts with 0x16, the plain protocol
// with an HTTP request line).
//
// Pure values and functions: any thread may call them.
#ifndef TARN_COMMON_RPC_TLS_H_
#define TARN_COMMON_RPC_TLS_H_

#include <string>
#include <string_view>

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

  bool certMode() const { return !certFile.empty() || !keyFile.empty() || !caFile.empty(); }
  // Errors naming the key: some but not all certificate files, an unreadable
  // file, "allow" on a worker (`forServer` false), or no token for the key.
  Status Check(bool forServer) const;
};

// The 32-byte key both roles derive from the token.
Result<std::string> DerivePsk(std::string_view token);

// The first byte of a TLS handshake record.
inline constexpr unsigned char kTlsHandshakeByte = 0x16;

}  // namespace tarn::common::rpc

#endif  // TARN_COMMON_RPC_TLS_H_
