// A transfer task's ID, "_<bucket>_<object>_<created>_<uuid>".
//
// An ID the task makes (Make) keeps its parts: the bucket and object texts it
// shares with the task, the creation time and the UUID's 16 bytes; it spells
// itself out where the text is needed (the answer to a worker, a log line, a
// table lookup). So a queued task holds its object name once, not a second
// time inside its ID. An ID assigned from a text keeps that text.
//
// Thread safety: a value type; the same rules as SharedText.
#ifndef TARN_COMMON_TRANSFER_ID_H_
#define TARN_COMMON_TRANSFER_ID_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "common/shared_text.h"

namespace tarn::common {

class TransferID {
 public:
  using UUID = std::array<uint8_t, 16>;

  TransferID() = default;
  // Implicit by design: the ID is assigned from any text.
  TransferID(std::string_view text) : text_(text) {}                    // NOLINT
  TransferID(const std::string& text) : text_(std::string_view(text)) {}  // NOLINT
  TransferID(const char* text) : text_(text) {}                          // NOLINT
  // The ID of `object` in `bucket`, made at `created` (Unix seconds). `uuid`
  // must be a version-4 UUID (version nibble 4).
  static TransferID Make(SharedText bucket, SharedText object, int64_t created, const UUID& uuid);

  size_t size() const;
  bool empty() const { return size() == 0; }
  void AppendTo(std::string* out) const;
  std::string str() const;
  operator std::string() const { return str(); }  // NOLINT: implicit by design
  std::string ToString() const { return str(); }
  // The same value as std::hash<std::string_view> of the text.
  size_t Hash() const;

  friend bool operator==(const TransferID& a, std::string_view b);
  friend bool operator==(const TransferID& a, const char* b) { return a == std::string_view(b); }
  friend bool operator==(const TransferID& a, const std::string& b) {
    return a == std::string_view(b);
  }
  friend bool operator==(const TransferID& a, const TransferID& b);
  friend std::string operator+(std::string a, const TransferID& b) {
    b.AppendTo(&a);
    return a;
  }
  friend std::string operator+(const char* a, const TransferID& b) { return std::string(a) + b; }
  friend std::ostream& operator<<(std::ostream& os, const TransferID& id);

 private:
  // A made ID has a version-4 UUID; an assigned one keeps uuid_ all zero.
  bool made() const { return (uuid_[6] >> 4) == 4; }
  // Writes the made ID's "_<created>_<uuid>" tail into buf (at least
  // kTailMax bytes); returns its length.
  static constexpr size_t kTailMax = 2 + 20 + 36;
  size_t tail(char* buf) const;

  SharedText text_;    // the assigned text, or the bucket of a made ID
  SharedText object_;  // the object of a made ID
  int64_t created_ = 0;
  UUID uuid_{};
};

}  // namespace tarn::common

#endif  // TARN_COMMON_TRANSFER_ID_H_
