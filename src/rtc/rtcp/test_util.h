// Helpers shared by this package's tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace qv::rtc::rtcp::testing {

inline std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

inline std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace qv::rtc::rtcp::testing
