// The nine "pq_error" codes, written out independently of errors.cpp, for
// tests and fuzz targets that check every refusal stays within them.
#pragma once

#include <set>
#include <string_view>

namespace qv::pqsession::testing {

inline const std::set<std::string_view>& ErrorCodes() {
  static const std::set<std::string_view> kCodes = {
      "pq_unsupported_suite", "pq_key_changed", "pq_bad_signature", "pq_bad_mac",
      "pq_no_operator_key",   "pq_timeout",     "pq_required",      "pq_busy",
      "pq_malformed"};
  return kCodes;
}

}  // namespace qv::pqsession::testing
