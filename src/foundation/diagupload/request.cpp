#include "foundation/diagupload/request.h"

#include <algorithm>

#include "core/strings.h"

namespace qv::diagupload {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsDashed(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Blank as Unicode's White_Space, the way the token is judged elsewhere in
// the system: an all-blank token is no token.
bool AllBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Characters a path segment carries as they are; everything else is escaped
// as %XX ('/', ';', ',' and '?' included, since they would end or split the
// segment).
bool SegmentKeeps(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string EscapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (SegmentKeeps(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

bool IsUUID(std::string_view s) {
  switch (s.size()) {
    case 36:
      return IsDashed(s);
    case 32:
      return std::all_of(s.begin(), s.end(), IsHex);
    case 38:
      return IsDashed(s.substr(1, 36));
    case 45:
      return EqualFoldASCII(s.substr(0, 9), "urn:uuid:") && IsDashed(s.substr(9));
    default:
      return false;
  }
}

bool Valid(const Request& r, WallTime now) {
  return IsUUID(r.session_id) && IsUUID(r.report_id) && !AllBlank(r.upload_token) &&
         r.expires_at != WallTime{} && now < r.expires_at && r.max_bytes > 0 &&
         r.max_bytes <= kMaxSnapshotBytes && r.since_seconds > 0 &&
         r.since_seconds <= kMaxSinceSeconds && (r.trigger == "manual" || r.trigger == "auto");
}

std::string ReportURL(std::string_view api_base, std::string_view report_id) {
  return std::string(api_base) + "/api/diagnostics/reports/" + EscapeSegment(report_id) + "/host";
}

}  // namespace qv::diagupload
