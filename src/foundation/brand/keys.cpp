#include "foundation/brand/keys.h"

#include <algorithm>
#include <cstddef>

#include "core/strings.h"

namespace qv::brand {

std::vector<std::string> SplitKeys(std::string_view list) {
  std::vector<std::string> keys;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view item = TrimSpace(list.substr(0, comma));
    if (!item.empty()) keys.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return keys;
}

const std::vector<std::string>& SmallOrderKeys() {
  static const std::vector<std::string> keys = {
      // y = 0: the two points of order 4.
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000080",
      // y = 1: the neutral element, and its "negative zero" x.
      "0100000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000080",
      // The two y values of the four points of order 8.
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
      // y = p - 1: the point of order 2.
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      // y = p and p + 1: unreduced spellings of 0 and 1.
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  };
  return keys;
}

bool IsSmallOrderKey(std::string_view key_hex) {
  const auto& keys = SmallOrderKeys();
  return std::find(keys.begin(), keys.end(), key_hex) != keys.end();
}

}  // namespace qv::brand
