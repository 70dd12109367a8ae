#include "webrtc/quality/request_log.h"

#include <nlohmann/json.hpp>

namespace qv::webrtc {
namespace {

// The length in bytes of the well-formed UTF-8 sequence at the start of
// `s`, or 0 when it is not one.
std::size_t Utf8SequenceLength(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  const std::size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                          : c >= 0xE0 && c <= 0xEF ? 3
                          : c >= 0xF0 && c <= 0xF4 ? 4
                                                   : 0;
  if (len == 0 || s.size() < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return 0;
  }
  const auto c1 = static_cast<unsigned char>(s[1]);
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return 0;  // overlong, surrogate
  if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) return 0;  // overlong, too high
  return len;
}

// A viewer's text made safe for one log line: control characters and DEL
// dropped, whole characters kept (an invalid byte reads as U+FFFD), and
// once 2048 bytes are kept the rest cut off and marked.
std::string BoundedLogDetail(std::string_view text) {
  constexpr std::size_t kLimit = 2048;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (c < 0x20 || c == 0x7f) continue;
      out.push_back(static_cast<char>(c));
    } else if (const std::size_t len = Utf8SequenceLength(text.substr(i)); len > 0) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
    if (out.size() >= kLimit) return out + "...(truncated)";
  }
  return out;
}

}  // namespace

std::string BoundedQualityRequestField(const json::Value& msg, std::string_view name) {
  if (!msg.is_object()) return "";
  auto it = msg.find(std::string(name));
  if (it == msg.end() || it->is_null()) return "";
  return BoundedLogDetail(it->is_string() ? it->get<std::string>() : json::Write(*it));
}

}  // namespace qv::webrtc
