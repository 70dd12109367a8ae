#include "foundation/access/refusal.h"

#include <algorithm>
#include <utility>

namespace qv::access {
namespace {

bool IsUrlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool AllUrlChars(std::string_view s) { return std::all_of(s.begin(), s.end(), IsUrlChar); }

}  // namespace

std::string Refusal::Text() const { return "access: refused: " + reason; }

Error RefusalError(std::string reason) {
  Refusal refusal{std::move(reason)};
  std::string text = refusal.Text();
  return Error::WithValue(std::move(text), std::move(refusal));
}

bool IsFingerprint(std::string_view s) { return s.size() == 43 && AllUrlChars(s); }

bool IsSequence(std::string_view s) {
  if (s.empty() || s.size() > 16 || s[0] < '1' || s[0] > '9') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsJoinToken(std::string_view s) {
  // "qvrj_" + 16 + "_" + 32
  if (s.size() != 5 + 16 + 1 + 32 || !s.starts_with("qvrj_") || s[21] != '_') return false;
  return AllUrlChars(s.substr(5, 16)) && AllUrlChars(s.substr(22));
}

bool IsNonce(std::string_view s) { return s.size() == 22 && AllUrlChars(s); }

}  // namespace qv::access
