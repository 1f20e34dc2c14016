// Which client addresses may read the diagnostic pages (metrics and
// status): IPv4/IPv6 addresses and CIDR blocks, or, when none is given, the
// loopback addresses only.
//
// Threads: built once at start; Allows may then be called from any thread.
#ifndef TARN_UTILS_ALLOW_LIST_H_
#define TARN_UTILS_ALLOW_LIST_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace tarn {

class AllowList {
 public:
  // Loopback only: 127.0.0.0/8 and ::1.
  AllowList();

  // A comma-separated list of addresses ("10.0.0.7", "fd00::1") and blocks
  // ("10.0.0.0/8", "fd00::/8"); blanks around entries are ignored. An empty
  // or blank text gives the loopback-only list. Error: the first entry that
  // is neither, quoted.
  static Result<AllowList> Parse(std::string_view text);

  // Whether a client at this address (textual, as a socket reports it) may
  // read. An IPv4 address mapped into IPv6 ("::ffff:10.0.0.7") is matched as
  // the IPv4 address. An address that does not parse is refused.
  bool Allows(std::string_view address) const;

 private:
  struct Block {
    bool v6 = false;
    std::array<uint8_t, 16> addr{};
    int prefix = 0;  // bits
  };
  std::vector<Block> blocks_;
};

}  // namespace tarn

#endif  // TARN_UTILS_ALLOW_LIST_H_
