/*
 * Matches textual client addresses against a list of address blocks. Parse and Allows both send
 * their text through ParseAddress, so entries and clients are reduced to the same form, a family
 * flag and 16 bytes, before PrefixMatches compares their leading bits. A list starts out with the
 * loopback blocks, which Parse replaces once it has read at least one entry.
 */
#include "utils/allow_list.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "utils/strings.h"

namespace tarn {
namespace {

struct Parsed {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};
};

// Parses an IPv4 or IPv6 address; a v4-mapped IPv6 address becomes IPv4.
bool ParseAddress(std::string_view text, Parsed* out) {
  // Scoped addresses ("fe80::1%eth0") are matched without their zone.
  text = text.substr(0, text.find('%'));
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 64) return false;
  const std::string s(text);
  *out = Parsed{};
  // An IPv4 address fills the first 4 bytes and leaves the rest zero, so prefixes count from byte
  // 0 in both families.
  if (inet_pton(AF_INET, s.c_str(), out->addr.data()) == 1) return true;
  std::array<uint8_t, 16> a{};
  if (inet_pton(AF_INET6, s.c_str(), a.data()) != 1) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.data(), kMapped, 12) == 0) {
    std::memcpy(out->addr.data(), a.data() + 12, 4);
    return true;
  }
  out->v6 = true;
  out->addr = a;
  return true;
}

bool PrefixMatches(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b,
                   int prefix) {
  const int whole = prefix / 8;
  if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
  const int rest = prefix % 8;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

AllowList::AllowList() {
  Block v4;
  v4.addr[0] = 127;
  v4.prefix = 8;
  Block v6;
  v6.v6 = true;
  v6.addr[15] = 1;
  v6.prefix = 128;
  blocks_ = {v4, v6};
}

Result<AllowList> AllowList::Parse(std::string_view text) {
  AllowList list;
  std::vector<Block> blocks;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view entry = TrimSpace(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.empty()) continue;
    std::string_view addr = entry;
    int prefix = -1;
    if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
      addr = entry.substr(0, slash);
      const std::string_view bits = entry.substr(slash + 1);
      auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
      if (ec != std::errc() || end != bits.data() + bits.size() || bits.empty() || prefix < 0)
        return Status::Errorf("invalid address or block %q", entry);
    }
    Parsed p;
    if (!ParseAddress(addr, &p)) return Status::Errorf("invalid address or block %q", entry);
    const int max = p.v6 ? 128 : 32;
    if (prefix > max) return Status::Errorf("invalid address or block %q", entry);
    Block b;
    b.v6 = p.v6;
    b.addr = p.addr;
    b.prefix = prefix < 0 ? max : prefix;
    blocks.push_back(b);
  }
  if (!blocks.empty()) list.blocks_ = std::move(blocks);
  return list;
}

bool AllowList::Allows(std::string_view address) const {
  Parsed p;
  if (!ParseAddress(address, &p)) return false;
  for (const Block& b : blocks_) {
    // The families must agree first, or an IPv4 block would match IPv6 addresses that begin with
    // the same bytes.
    if (b.v6 == p.v6 && PrefixMatches(b.addr, p.addr, b.prefix)) return true;
  }
  return false;
}

}  // namespace tarn
