// Small text helpers.
#ifndef TARN_UTILS_STRINGS_H_
#define TARN_UTILS_STRINGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII, case-insensitive
std::string_view TrimSpace(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

// Strict decimal integer: optional sign, digits only, no surrounding text.
// Empty on overflow or any other malformation.
std::optional<int64_t> ParseInt64(std::string_view s);

}  // namespace tarn

#endif  // TARN_UTILS_STRINGS_H_
