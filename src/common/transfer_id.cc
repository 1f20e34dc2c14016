/*
 * Spells, hashes and compares task IDs held either as one text or as parts. Both forms must behave
 * exactly like their spelled-out text, because tables keyed by IDs are searched with plain
 * strings. The tail writer is shared by the size, spelling, hash and comparison code, which keeps
 * them in agreement.
 */
#include "common/transfer_id.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <ostream>

namespace tarn::common {

TransferID TransferID::Make(SharedText bucket, SharedText object, int64_t created,
                            const UUID& uuid) {
  TransferID id;
  id.text_ = std::move(bucket);
  id.object_ = std::move(object);
  id.created_ = created;
  id.uuid_ = uuid;
  return id;
}

// The longest created_ takes 20 characters, sign included, and the UUID 36, which with two
// underscores fills kTailMax exactly. No terminator is written.
size_t TransferID::tail(char* buf) const {
  static constexpr char kHex[] = "0123456789abcdef";
  char* p = buf;
  *p++ = '_';
  p = std::to_chars(p, buf + kTailMax, created_).ptr;
  *p++ = '_';
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give the usual 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kHex[uuid_[i] >> 4];
    *p++ = kHex[uuid_[i] & 15];
  }
  return static_cast<size_t>(p - buf);
}

size_t TransferID::size() const {
  if (!made()) return text_.size();
  char buf[kTailMax];
  return 2 + text_.size() + object_.size() + tail(buf);
}

void TransferID::AppendTo(std::string* out) const {
  if (!made()) {
    out->append(text_.view());
    return;
  }
  char buf[kTailMax];
  const size_t n = tail(buf);
  out->reserve(out->size() + 2 + text_.size() + object_.size() + n);
  out->push_back('_');
  out->append(text_.view());
  out->push_back('_');
  out->append(object_.view());
  out->append(buf, n);
}

std::string TransferID::str() const {
  std::string s;
  AppendTo(&s);
  return s;
}

size_t TransferID::Hash() const {
  if (!made()) return std::hash<std::string_view>{}(text_.view());
  char buf[256];
  // Names of up to 196 bytes together fit the stack buffer (196 + 2 + 58 = 256); longer ones are
  // hashed from a heap string, with the same result.
  if (2 + text_.size() + object_.size() + kTailMax > sizeof buf) {
    return std::hash<std::string_view>{}(str());
  }
  char* p = buf;
  *p++ = '_';
  p = std::copy(text_.view().begin(), text_.view().end(), p);
  *p++ = '_';
  p = std::copy(object_.view().begin(), object_.view().end(), p);
  p += tail(p);
  return std::hash<std::string_view>{}(std::string_view(buf, static_cast<size_t>(p - buf)));
}

bool operator==(const TransferID& a, std::string_view b) {
  if (!a.made()) return a.text_.view() == b;
  // Piece by piece, without spelling the ID out.
  auto take = [&b](std::string_view piece) {
    // substr stops at the end of b, so a text that is too short just fails to match.
    if (b.substr(0, piece.size()) != piece) return false;
    b.remove_prefix(piece.size());
    return true;
  };
  char buf[TransferID::kTailMax];
  const size_t n = a.tail(buf);
  return take("_") && take(a.text_.view()) && take("_") && take(a.object_.view()) &&
         take(std::string_view(buf, n)) && b.empty();
}

bool operator==(const TransferID& a, const TransferID& b) {
  if (!a.made() && !b.made()) return a.text_ == b.text_;
  if (a.made() && b.made()) {
    // The tail of a text is one time and one UUID: other tails, other texts.
    if (a.created_ != b.created_ || a.uuid_ != b.uuid_) return false;
    if (a.text_ == b.text_ && a.object_ == b.object_) return true;
    // Different parts can spell the same text: bucket "a_b" with object "c" and bucket "a" with
    // object "b_c" both start "_a_b_c_".
    return a.str() == b.str();
  }
  return a.made() ? a == b.text_.view() : b == a.text_.view();
}

std::ostream& operator<<(std::ostream& os, const TransferID& id) { return os << id.str(); }

}  // namespace tarn::common
