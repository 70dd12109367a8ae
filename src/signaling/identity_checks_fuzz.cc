// libFuzzer entry point for the operator name and address checks: every
// input goes through the name cleaning, the name check, the address check,
// the identity block and the display name. It aborts when a cleaned name is
// not valid UTF-8, is longer than 64 code points, has a blank at either end,
// a run of blanks or any other white space, or changes when cleaned again;
// when a check answers a name and a reason together, or neither, or a name
// other than the cleaned one, or refuses its own answer; when an address
// comes back changed or not plainly ASCII with one at-sign; or when the
// display name is longer than 40 code points.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "signaling/identity_checks.h"

namespace qv::signaling::fuzz {

// The code points of a valid UTF-8 text; -1 when it is not valid.
inline long CountValidCodePoints(std::string_view s) {
  if (s.size() > INT32_MAX) return -1;
  const auto n = static_cast<std::int32_t>(s.size());
  long count = 0;
  for (std::int32_t i = 0; i < n; ++count) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) return -1;
    if (c != 0x20 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return -1;
  }
  return count;
}

inline void CheckCleanedName(const std::string& name) {
  const long n = CountValidCodePoints(name);
  if (n < 0 || n > 64) std::abort();
  if (!name.empty() && (name.front() == ' ' || name.back() == ' ')) std::abort();
  if (name.find("  ") != std::string::npos) std::abort();
  if (SanitizeOperatorName(name) != name) std::abort();
}

inline int FuzzIdentityChecks(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string cleaned = SanitizeOperatorName(in);
  CheckCleanedName(cleaned);

  const NameCheck check = CheckOperatorName(in);
  if (check.name.empty() == check.reason.empty()) std::abort();
  if (check.reason.empty()) {
    if (check.name != cleaned) std::abort();
    const NameCheck again = CheckOperatorName(check.name);
    if (again.name != check.name || !again.reason.empty()) std::abort();
  } else if (check.reason != kNameEmpty && check.reason != kNameContact &&
             check.reason != kNameDigits && check.reason != kNameNoLetter &&
             check.reason != kNameMixedScript) {
    std::abort();
  }
  if ((check.reason == kNameEmpty) != cleaned.empty()) std::abort();

  const std::string email = SanitizeOperatorEmail(in);
  if (!email.empty()) {
    if (email != in || email.size() > 254) std::abort();
    std::size_t ats = 0;
    for (unsigned char c : email) {
      if (c <= 0x20 || c >= 0x7F) std::abort();
      ats += c == '@';
    }
    if (ats != 1 || SanitizeOperatorEmail(email) != email) std::abort();
  }

  OperatorClaims claims;
  claims.verified = size % 2 == 0;
  claims.name = std::string(in);
  claims.country = std::string(in.substr(0, 2));
  claims.plan = std::string(in);
  const auto identity = ConsentIdentityFrom(claims);
  if (!identity || identity->name != check.name) std::abort();
  if (!identity->country.empty() && identity->country != claims.country) std::abort();

  // A display name from raw text, too: the dialog's cut must hold for any.
  ConsentIdentity raw;
  raw.verified = true;
  raw.name = std::string(in);
  for (const ConsentIdentity& shown : {*identity, raw}) {
    const std::string display = OperatorDisplayName(shown);
    if (!shown.verified && !display.empty()) std::abort();
    if (shown.name == cleaned && shown.verified) {
      const long n = CountValidCodePoints(display);
      if (n < 0 || n > 40) std::abort();
    }
  }
  return 0;
}

}  // namespace qv::signaling::fuzz

#ifndef QV_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::signaling::fuzz::FuzzIdentityChecks(data, size);
}
#endif
