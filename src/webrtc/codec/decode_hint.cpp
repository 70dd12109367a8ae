#include "webrtc/codec/decode_hint.h"

#include <charconv>
#include <cstdlib>
#include <vector>

#include "core/strings.h"

namespace qv::webrtc {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<int> Side(std::string_view s) {
  s = TrimSpace(s);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 1 || v > 16384) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<std::pair<int, int>> ParseDecodeHintSize(std::string_view value) {
  const std::size_t x = value.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = Side(value.substr(0, x));
  auto h = Side(value.substr(x + 1));
  if (!w || !h) return std::nullopt;
  return std::pair{*w, *h};
}

std::optional<DecodeHint> ParseDecodeHintAttribute(std::string_view line) {
  if (line.size() > kDecodeHintMaxLine || !line.starts_with(kDecodeHintPrefix)) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(kDecodeHintPrefix.size());
  DecodeHint hint;
  std::size_t start = 0;
  while (true) {
    std::size_t end = rest.find(';', start);
    const bool last = end == std::string_view::npos;
    if (last) end = rest.size();
    std::string_view item = TrimSpace(rest.substr(start, end - start));
    if (item.empty()) return std::nullopt;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string key = Lower(TrimSpace(item.substr(0, eq)));
    const std::string value = Lower(TrimSpace(item.substr(eq + 1)));
    if (key == "size") {
      if (auto size = ParseDecodeHintSize(value)) {
        hint.width = size->first;
        hint.height = size->second;
      }
    } else {
      const char* codec = key == "av1"    ? "AV1"
                          : key == "hevc" ? "HEVC"
                          : key == "h264" ? "H264"
                          : key == "vp8"  ? "VP8"
                                          : nullptr;
      if (codec != nullptr) {
        if (hint.values.contains(codec)) return std::nullopt;
        DecodeSupport s;
        if (value == "hw") {
          s = DecodeSupport::kHardware;
        } else if (value == "sw") {
          s = DecodeSupport::kSoftware;
        } else if (value == "no") {
          s = DecodeSupport::kNo;
        } else {
          return std::nullopt;
        }
        hint.values.emplace(codec, s);
      }
    }
    if (last) break;
    start = end + 1;
  }
  if (hint.values.empty()) return std::nullopt;
  return hint;
}

std::optional<DecodeHint> ParseDecodeHint(std::string_view sdp) {
  std::string text(sdp);
  std::string norm;
  norm.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      norm.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      norm.push_back(text[i]);
    }
  }
  bool video = false;
  std::size_t start = 0;
  while (start <= norm.size()) {
    std::size_t end = norm.find('\n', start);
    if (end == std::string::npos) end = norm.size();
    std::string_view line(norm.data() + start, end - start);
    start = end + 1;
    if (line.starts_with("m=")) {
      video = line.starts_with("m=video ");
      continue;
    }
    if (video && line.starts_with(kDecodeHintPrefix)) {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
      return ParseDecodeHintAttribute(line);
    }
    if (end == norm.size()) break;
  }
  return std::nullopt;
}

bool DecodeHintDisabled(
    const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  std::optional<std::string> v;
  if (getenv) {
    v = getenv("QUORVANE_DISABLE_DECODE_HINT");
  } else if (const char* raw = std::getenv("QUORVANE_DISABLE_DECODE_HINT")) {
    v = raw;
  }
  return v && TrimSpace(*v) == "1";
}

std::optional<DecodeHint> DecodeHintMemory::Resolve(std::string_view sdp, bool disabled) {
  if (disabled) return std::nullopt;
  auto hint = ParseDecodeHint(sdp);
  std::lock_guard lock(mu_);
  if (hint) last_ = hint;
  return last_;
}

}  // namespace qv::webrtc
