// Parsing of the behaviour switches (see switches.h).
#include "switches.h"

#include <charconv>

namespace source_emulator {
namespace {

// Succeeds only when the digits run to the end of v: "12x" stops at 'x' and fails, though *out
// already holds 12. from_chars takes a leading minus but no plus sign or space, and reports a
// number too large for T as an error.
template <typename T>
bool ParseNumber(std::string_view v, T* out) {
  if (v.empty()) return false;
  const char* end = v.data() + v.size();
  auto [p, ec] = std::from_chars(v.data(), end, *out);
  return ec == std::errc() && p == end;
}

}  // namespace

// Numbers are written into *s before their range is checked, so "status=99" returns false with 99
// stored; don't use *s after a failure.
bool ApplySwitch(std::string_view token, Switches* s, std::string* error) {
  const size_t eq = token.find('=');
  const std::string_view name = token.substr(0, eq);
  // A missing '=' leaves value empty, which ParseNumber refuses, so a bare "status" is a bad
  // switch.
  const std::string_view value = eq == std::string_view::npos ? "" : token.substr(eq + 1);
  const bool hasValue = eq != std::string_view::npos;
  auto flag = [&](bool* b) {
    // Tests for the '=' itself, so "no-md5=" is refused as well as "no-md5=1".
    if (hasValue) return false;
    *b = true;
    return true;
  };
  bool ok = false;
  if (name == "no-length") {
    ok = flag(&s->noLength);
  } else if (name == "ignore-range") {
    ok = flag(&s->ignoreRange);
  } else if (name == "no-md5") {
    ok = flag(&s->noMd5);
  } else if (name == "no-last-modified") {
    ok = flag(&s->noLastModified);
  } else if (name == "status") {
    ok = ParseNumber(value, &s->status) && s->status >= 100 && s->status <= 599;
  } else if (name == "fail-first") {
    ok = ParseNumber(value, &s->failFirst) && s->failFirst >= 0;
  } else if (name == "fault-status") {
    ok = ParseNumber(value, &s->faultStatus) && s->faultStatus >= 100 && s->faultStatus <= 599;
  } else if (name == "delay-ms") {
    ok = ParseNumber(value, &s->delayMs) && s->delayMs >= 0;
  } else if (name == "rate") {
    ok = ParseNumber(value, &s->rate) && s->rate >= 0;
  } else if (name == "length-delta") {
    // No range check, since a negative delta declares a length shorter than the real one.
    ok = ParseNumber(value, &s->lengthDelta);
  } else if (name == "drop-after") {
    // 0 is a real setting here; the default -1 can't be given as a value.
    ok = ParseNumber(value, &s->dropAfter) && s->dropAfter >= 0;
  } else if (name == "wrong-content-range") {
    ok = flag(&s->wrongContentRange);
  } else if (name == "change-after") {
    ok = ParseNumber(value, &s->changeAfter) && s->changeAfter >= 0;
  } else if (name == "error-body-bytes") {
    ok = ParseNumber(value, &s->errorBodyBytes) && s->errorBodyBytes >= 0 &&
         s->errorBodyBytes <= (int64_t{1} << 30);
  } else if (name == "redirect") {
    ok = ParseNumber(value, &s->redirect) && s->redirect >= 300 && s->redirect <= 399;
  } else if (name == "explicit-standard") {
    ok = flag(&s->explicitStandard);
  } else if (name == "head-only-meta") {
    ok = flag(&s->headOnlyMeta);
  } else {
    *error = "unknown switch " + std::string(name);
    return false;
  }
  if (!ok) *error = "bad switch " + std::string(token);
  return ok;
}

// Tokens apply left to right, so a repeated name keeps its last value, and those before a bad
// token stay applied.
bool ApplySwitchList(std::string_view list, Switches* s, std::string* error) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view token = list.substr(0, comma);
    if (!token.empty() && !ApplySwitch(token, s, error)) return false;
    // Needed after the last token: npos + 1 wraps to 0, so remove_prefix would drop nothing and
    // the loop would never end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return true;
}

}  // namespace source_emulator
