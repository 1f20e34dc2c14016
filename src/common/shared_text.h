// An immutable text shared by reference count. Copying a SharedText copies
// one pointer, so the many transfer tasks of a job hold one copy of the job's
// keys, endpoints and buckets between them, and a task's source and
// destination object names can be one text.
//
// A SharedText reads like a std::string_view (it converts to one, and to a
// std::string where a copy is wanted), and is made from any text; the
// characters are copied once, when it is made. The empty text holds no
// allocation.
//
// Thread safety: the characters never change, so any number of threads may
// read one text. Distinct SharedText objects that share a text may be copied,
// assigned and destroyed on different threads at once (the count is atomic);
// one SharedText object is not to be written by one thread while another uses
// it, like any value.
#ifndef TARN_COMMON_SHARED_TEXT_H_
#define TARN_COMMON_SHARED_TEXT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace tarn::common {

class SharedText {
 public:
  SharedText() noexcept = default;
  // Implicit by design: a field of this type is assigned from any text.
  SharedText(std::string_view s);                                   // NOLINT
  SharedText(const std::string& s) : SharedText(std::string_view(s)) {}  // NOLINT
  SharedText(const char* s) : SharedText(std::string_view(s)) {}  // NOLINT
  SharedText(const SharedText& o) noexcept : node_(o.node_) { ref(); }
  SharedText(SharedText&& o) noexcept : node_(o.node_) { o.node_ = nullptr; }
  SharedText& operator=(const SharedText& o) noexcept;
  SharedText& operator=(SharedText&& o) noexcept;
  ~SharedText() {
    if (node_) unref();
  }

  std::string_view view() const noexcept {
    return node_ ? std::string_view(chars(node_), node_->size) : std::string_view();
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit by design
  // For the places that keep a text of their own (it copies the characters).
  operator std::string() const { return str(); }  // NOLINT: implicit by design
  // Always NUL-terminated; "" for the empty text.
  const char* c_str() const noexcept { return node_ ? chars(node_) : ""; }
  const char* data() const noexcept { return c_str(); }
  size_t size() const noexcept { return node_ ? node_->size : 0; }
  bool empty() const noexcept { return node_ == nullptr; }
  std::string str() const { return std::string(view()); }

  // Whether both hold the very same text (not merely equal characters).
  bool SharesWith(const SharedText& o) const noexcept { return node_ == o.node_; }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.node_ == b.node_ || a.view() == b.view();
  }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept {
    return a.view() == b;
  }
  friend bool operator==(const SharedText& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::string operator+(std::string a, const SharedText& b) {
    a.append(b.view());
    return a;
  }
  friend std::string operator+(const char* a, const SharedText& b) {
    return std::string(a).append(b.view());
  }
  friend std::string operator+(const SharedText& a, std::string_view b) {
    return std::string(a.view()).append(b);
  }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t);

 private:
  // Header of one allocation; the characters and a NUL follow it.
  struct Node {
    std::atomic<uint32_t> refs;
    uint32_t size;
  };
  static const char* chars(const Node* n) noexcept { return reinterpret_cast<const char*>(n + 1); }
  void ref() const noexcept {
    if (node_) node_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void unref() noexcept;

  Node* node_ = nullptr;
};

}  // namespace tarn::common

#endif  // TARN_COMMON_SHARED_TEXT_H_
