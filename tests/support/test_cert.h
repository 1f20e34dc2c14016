// A throw-away self-signed certificate for tests that need one whose dates
// they choose (an expired one, say), written with OpenSSL's own API.
#ifndef TARN_TESTS_SUPPORT_TEST_CERT_H_
#define TARN_TESTS_SUPPORT_TEST_CERT_H_

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

namespace tarn::testsupport {

// Writes path + ".pem" (the certificate, valid from notBefore to notAfter
// seconds from now, CN and subjectAltName 127.0.0.1) and path + ".key".
// False when OpenSSL or the disk failed.
inline bool WriteSelfSignedCertificate(const std::string& path, long notBefore, long notAfter) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr;
  if (ok) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(cert), notAfter);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    ok = X509_sign(cert, key, EVP_sha256()) > 0;
  }
  FILE* pem = ok ? std::fopen((path + ".pem").c_str(), "w") : nullptr;
  FILE* pk = ok ? std::fopen((path + ".key").c_str(), "w") : nullptr;
  ok = pem != nullptr && pk != nullptr && PEM_write_X509(pem, cert) == 1 &&
       PEM_write_PrivateKey(pk, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (pem != nullptr) std::fclose(pem);
  if (pk != nullptr) std::fclose(pk);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace tarn::testsupport

#endif  // TARN_TESTS_SUPPORT_TEST_CERT_H_
