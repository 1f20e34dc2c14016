#include "common/shared_text.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>

namespace tarn::common {

SharedText::SharedText(std::string_view s) {
  if (s.empty()) return;
  // Texts come from bounded records (list lines, RPC frames, control-plane
  // answers); one past 4 GiB is a broken caller, not an input to survive.
  if (s.size() > UINT32_MAX) std::abort();
  void* mem = ::operator new(sizeof(Node) + s.size() + 1);
  Node* n = new (mem) Node{{1}, static_cast<uint32_t>(s.size())};
  char* out = reinterpret_cast<char*>(n + 1);
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  node_ = n;
}

SharedText& SharedText::operator=(const SharedText& o) noexcept {
  if (node_ != o.node_) {
    o.ref();
    unref();
    node_ = o.node_;
  }
  return *this;
}

SharedText& SharedText::operator=(SharedText&& o) noexcept {
  if (this != &o) {
    unref();
    node_ = o.node_;
    o.node_ = nullptr;
  }
  return *this;
}

void SharedText::unref() noexcept {
  if (!node_) return;
  if (node_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    node_->~Node();
    ::operator delete(node_);
  }
  node_ = nullptr;
}

std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.view(); }

}  // namespace tarn::common
