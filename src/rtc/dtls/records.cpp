#include "rtc/dtls/records.h"

namespace qv::rtc::dtls {

std::vector<std::vector<uint8_t>> PackRecords(std::span<const uint8_t> stream, size_t mtu) {
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<uint8_t> current;
  size_t at = 0;
  while (at < stream.size()) {
    size_t len = stream.size() - at;
    if (len >= kRecordHeaderBytes) {
      const size_t body = static_cast<size_t>(stream[at + 11]) << 8 | stream[at + 12];
      if (kRecordHeaderBytes + body <= len) len = kRecordHeaderBytes + body;
    }
    if (!current.empty() && current.size() + len > mtu) {
      datagrams.push_back(std::move(current));
      current.clear();
    }
    current.insert(current.end(), stream.begin() + static_cast<ptrdiff_t>(at),
                   stream.begin() + static_cast<ptrdiff_t>(at + len));
    at += len;
  }
  if (!current.empty()) datagrams.push_back(std::move(current));
  return datagrams;
}

}  // namespace qv::rtc::dtls
