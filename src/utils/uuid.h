// Random identifiers from the operating system's secure random source.
#ifndef TARN_UTILS_UUID_H_
#define TARN_UTILS_UUID_H_

#include <cstddef>
#include <string>

namespace tarn {

// Fills buf with n bytes from the kernel's CSPRNG (getrandom). Returns false
// only if the kernel refuses, which a caller treats as fatal for that request.
bool SecureRandomBytes(void* buf, size_t n);

// A version-4 (random) UUID in its canonical lower-case 36-character form,
// e.g. "3f0c8e52-9d1a-4b7e-8f21-0c5d9e6a7b13".
std::string NewUUIDv4();

}  // namespace tarn

#endif  // TARN_UTILS_UUID_H_
