#include "webrtc/sdp_fingerprint.h"

#include <optional>
#include <vector>

#include "core/codec.h"
#include "rtc/sdp/sdp.h"

namespace qv::webrtc {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<std::string> ReadValue(std::string_view value) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && IsBlank(value[i])) ++i;
    const std::size_t start = i;
    while (i < value.size() && !IsBlank(value[i])) ++i;
    if (i > start) fields.push_back(value.substr(start, i - start));
  }
  const Error not_one = Error::New("fingerprint is not one sha-256 value");
  if (fields.size() != 2 || !EqualFold(fields[0], "sha-256")) return Fail(not_one);
  std::string joined(fields[0]);
  joined += ' ';
  joined += fields[1];
  if (joined != value) return Fail(not_one);
  std::string hex;
  for (char c : fields[1]) {
    if (c != ':') hex += c;
  }
  auto bytes = HexDecode(hex);
  if (!bytes || bytes->size() != 32) return Fail(Error::New("fingerprint unreadable"));
  return *bytes;
}

}  // namespace

Result<void> StrictSDPLineEndings(std::string_view sdp) {
  for (std::size_t i = 0; i < sdp.size(); ++i) {
    const char c = sdp[i];
    if (c == '\0') return Fail(Error::New("sdp has a NUL byte"));
    if (c == '\n' && (i == 0 || sdp[i - 1] != '\r')) return Fail(Error::New("sdp has a bare LF"));
    if (c == '\r' && (i + 1 >= sdp.size() || sdp[i + 1] != '\n')) {
      return Fail(Error::New("sdp has a bare CR"));
    }
  }
  return {};
}

Result<std::string> SDPFingerprintSHA256(std::string_view sdp) {
  if (auto ok = StrictSDPLineEndings(sdp); !ok) return Fail(ok.error());
  auto parsed = rtc::sdp::Parse(sdp);
  if (!parsed) return Fail(Error::New("sdp unreadable"));
  std::optional<std::string> found;
  auto visit = [&](const std::vector<rtc::sdp::Attribute>& attrs) -> Result<void> {
    for (const auto& a : attrs) {
      if (a.key != "fingerprint") continue;
      auto fp = ReadValue(a.ValueText());
      if (!fp) return Fail(fp.error());
      if (found && *found != *fp) return Fail(Error::New("fingerprint lines differ"));
      found = std::move(*fp);
    }
    return {};
  };
  if (auto ok = visit(parsed->attributes); !ok) return Fail(ok.error());
  for (const auto& m : parsed->media) {
    if (auto ok = visit(m.attributes); !ok) return Fail(ok.error());
  }
  if (!found) return Fail(Error::New("no fingerprint"));
  return *found;
}

}  // namespace qv::webrtc
