#include <cstdint>
#include <string_view>

#include "core/codec.h"
#include "identity/enroll/types.h"

namespace qv::enroll {
namespace {

bool Base64UrlAlphabet(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// `chars` characters of unpadded base64url that decode strictly to `bytes`.
bool CanonicalToken(std::string_view s, std::size_t chars, std::size_t bytes) {
  if (s.size() != chars || !Base64UrlAlphabet(s)) return false;
  auto decoded = Base64UrlDecode(s);
  return decoded.has_value() && decoded->size() == bytes;
}

bool CanonicalFP(std::string_view s) { return CanonicalToken(s, 43, 32); }
bool CanonicalNonce(std::string_view s) { return CanonicalToken(s, 22, 16); }

constexpr std::uint64_t kMaxSeq = (std::uint64_t{1} << 53) - 1;

bool ParseSeq(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 16 || s[0] == '0') return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');  // 16 digits cannot overflow
  }
  if (v == 0 || v > kMaxSeq) return false;
  out = v;
  return true;
}

}  // namespace

FirmPinParse ParseFirmPin(std::string_view jf, std::string_view js, std::string_view jh,
                          std::string_view jn) {
  if (jf.empty() && js.empty() && jh.empty() && jn.empty()) return {.acceptable = true, .pin = {}};
  std::uint64_t seq = 0;
  if (!CanonicalFP(jf) || !CanonicalFP(jh) || !CanonicalNonce(jn) || !ParseSeq(js, seq)) {
    return {.acceptable = false, .pin = {}};
  }
  return {
      .acceptable = true,
      .pin = FirmPin{
          .firm = std::string(jf), .seq = seq, .head = std::string(jh), .nonce = std::string(jn)}};
}

}  // namespace qv::enroll
