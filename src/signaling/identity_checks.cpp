#include "signaling/identity_checks.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <climits>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/format.h"

namespace qv::signaling {
namespace {

constexpr std::size_t kNameMaxCodePoints = 64;
constexpr std::size_t kDisplayMaxCodePoints = 40;
constexpr std::int64_t kAccountAgeMaxDays = 100000;
constexpr std::size_t kPlanMaxChars = 32;
constexpr std::size_t kEmailMaxBytes = 254;
constexpr std::size_t kLocalMaxCodePoints = 64;
constexpr std::size_t kDomainMaxBytes = 253;
constexpr std::size_t kLabelMaxBytes = 63;

constexpr UChar32 kSpace = 0x20;
constexpr UChar32 kReplacement = 0xFFFD;

// Invisible fillers that render as blank yet are letters or symbols, so no
// category test catches them.
constexpr std::array<UChar32, 6> kInvisibleFillers = {
    0x2800,  // braille pattern blank
    0x3164,  // Hangul filler
    0x115F,  // Hangul choseong filler
    0x1160,  // Hangul jungseong filler
    0xFFA0,  // halfwidth Hangul filler
    0x034F,  // combining grapheme joiner
};

// Scripts that may share one word: Han with the kana, with Bopomofo, or
// with Hangul.
const std::vector<std::vector<UScriptCode>>& ScriptGroups() {
  static const auto* const groups = new std::vector<std::vector<UScriptCode>>{
      {USCRIPT_HAN, USCRIPT_HIRAGANA, USCRIPT_KATAKANA},
      {USCRIPT_HAN, USCRIPT_BOPOMOFO},
      {USCRIPT_HAN, USCRIPT_HANGUL},
  };
  return *groups;
}

// Steps over a UTF-8 text one code point at a time; an ill-formed sequence
// reads as U+FFFD.
class CodePointReader {
 public:
  explicit CodePointReader(std::string_view s)
      : s_(s.data()), n_(static_cast<std::int32_t>(std::min<std::size_t>(s.size(), INT32_MAX))) {}
  bool Done() const { return i_ >= n_; }
  std::int32_t Offset() const { return i_; }
  // Whether the next code point was well formed; only after Next.
  bool WellFormed() const { return well_formed_; }
  UChar32 Next() {
    UChar32 c;
    U8_NEXT(s_, i_, n_, c);
    well_formed_ = c >= 0;
    return well_formed_ ? c : kReplacement;
  }

 private:
  const char* s_;
  std::int32_t n_;
  std::int32_t i_ = 0;
  bool well_formed_ = true;
};

std::uint32_t CategoryMask(UChar32 c) { return U_GET_GC_MASK(c); }
bool IsLetter(UChar32 c) { return (CategoryMask(c) & U_GC_L_MASK) != 0; }
bool IsMark(UChar32 c) { return (CategoryMask(c) & U_GC_M_MASK) != 0; }
bool IsDecimalDigit(UChar32 c) { return (CategoryMask(c) & U_GC_ND_MASK) != 0; }
bool IsWhiteSpace(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

// Letters, marks, numbers, punctuation, symbols, and U+0020.
bool IsPrintable(UChar32 c) {
  return c == kSpace || (CategoryMask(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK |
                                            U_GC_S_MASK)) != 0;
}

// Whether a name loses `c`. ICU has no table of Other_Default_Ignorable_Code_Point
// alone, only the derived Default_Ignorable_Code_Point, which is that set plus
// Cf and Variation_Selector minus some Cf code points (no code point of the
// Other set is white space). Cf and variation selectors are dropped anyway, so
// testing the derived set drops exactly the same code points.
bool OpNameDropped(UChar32 c) {
  if (c == kReplacement) return true;
  if (std::find(kInvisibleFillers.begin(), kInvisibleFillers.end(), c) != kInvisibleFillers.end()) {
    return true;
  }
  constexpr std::uint32_t kDroppedCategories =
      U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CO_MASK | U_GC_CS_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK;
  if ((CategoryMask(c) & kDroppedCategories) != 0) return true;
  if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
      u_hasBinaryProperty(c, UCHAR_VARIATION_SELECTOR)) {
    return true;
  }
  return !IsPrintable(c);
}

// The script of a code point, none for Common, Inherited and unassigned ones.
// The Script property gives each code point exactly one script, so the order
// in which scripts are tried cannot change the answer.
std::optional<UScriptCode> OpNameScriptOf(UChar32 c) {
  UErrorCode err = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &err);
  if (U_FAILURE(err) || script == USCRIPT_COMMON || script == USCRIPT_INHERITED ||
      script == USCRIPT_UNKNOWN) {
    return std::nullopt;
  }
  return script;
}

bool HoldsScript(const std::vector<UScriptCode>& set, UScriptCode script) {
  return std::find(set.begin(), set.end(), script) != set.end();
}

// Whether the scripts of one word are a forbidden mix. Latin may sit beside
// one other script (brand names, romanised initials), never beside Cyrillic
// or Greek, whose look-alike letters are the classic spoof.
bool OpNameWordMixed(std::vector<UScriptCode> scripts) {
  if (scripts.size() < 2) return false;
  const int lookalikes = int{HoldsScript(scripts, USCRIPT_LATIN)} +
                         int{HoldsScript(scripts, USCRIPT_CYRILLIC)} +
                         int{HoldsScript(scripts, USCRIPT_GREEK)};
  if (lookalikes >= 2) return true;
  std::erase(scripts, USCRIPT_LATIN);
  if (scripts.size() < 2) return false;
  for (const auto& group : ScriptGroups()) {
    if (std::all_of(scripts.begin(), scripts.end(),
                    [&](UScriptCode s) { return HoldsScript(group, s); })) {
      return false;
    }
  }
  return true;
}

// Words end at every code point that is neither a letter nor a mark.
bool OpNameMixedScriptWord(std::string_view name) {
  std::vector<UScriptCode> scripts;
  for (CodePointReader r(name); !r.Done();) {
    const UChar32 c = r.Next();
    if (!IsLetter(c) && !IsMark(c)) {
      if (OpNameWordMixed(scripts)) return true;
      scripts.clear();
      continue;
    }
    if (auto script = OpNameScriptOf(c); script && !HoldsScript(scripts, *script)) {
      scripts.push_back(*script);
    }
  }
  return OpNameWordMixed(scripts);
}

void AppendUtf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  std::int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(len));
}

// The NFKC form of a cleaned name, each code point lower-cased (simple case
// mapping); nullopt when ICU cannot normalise.
std::optional<std::vector<UChar32>> FoldedForm(std::string_view cleaned) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(err);
  if (U_FAILURE(err)) return std::nullopt;
  const icu::UnicodeString src = icu::UnicodeString::fromUTF8(
      icu::StringPiece(cleaned.data(), static_cast<std::int32_t>(cleaned.size())));
  const icu::UnicodeString normal = nfkc->normalize(src, err);
  if (U_FAILURE(err)) return std::nullopt;
  std::vector<UChar32> out;
  out.reserve(static_cast<std::size_t>(normal.length()));
  for (std::int32_t i = 0; i < normal.length();) {
    const UChar32 c = normal.char32At(i);
    i += U16_LENGTH(c);
    out.push_back(u_tolower(c));
  }
  return out;
}

bool HasRun(const std::vector<UChar32>& text, std::u32string_view run) {
  return std::search(text.begin(), text.end(), run.begin(), run.end()) != text.end();
}

// An at-sign in any width, a URL scheme, "www.", or a letter, a dot and two
// letters (a domain inside the name). "J. Smith" stays: a blank follows the
// dot.
bool LooksLikeContact(const std::vector<UChar32>& folded) {
  for (UChar32 c : folded) {
    if (c == U'@' || c == 0xFE6B || c == 0xFF20) return true;
  }
  if (HasRun(folded, U"://") || HasRun(folded, U"www.")) return true;
  for (std::size_t i = 0; i + 3 < folded.size(); ++i) {
    if (IsLetter(folded[i]) && folded[i + 1] == U'.' && IsLetter(folded[i + 2]) &&
        IsLetter(folded[i + 3])) {
      return true;
    }
  }
  return false;
}

bool IsAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ValidUtf8(std::string_view s) {
  if (s.size() > INT32_MAX) return false;
  for (CodePointReader r(s); !r.Done();) {
    r.Next();
    if (!r.WellFormed()) return false;
  }
  return true;
}

std::size_t CodePointCount(std::string_view s) {
  std::size_t n = 0;
  for (CodePointReader r(s); !r.Done(); r.Next()) ++n;
  return n;
}

bool ValidLocalPart(std::string_view local) {
  constexpr std::string_view kSpecials = ".!#$%&'*+/=?^_`{|}~-";
  if (local.empty() || CodePointCount(local) > kLocalMaxCodePoints) return false;
  for (char c : local) {
    if (!IsAsciiLetterOrDigit(c) && kSpecials.find(c) == std::string_view::npos) return false;
  }
  return local.front() != '.' && local.back() != '.' && local.find("..") == std::string_view::npos;
}

bool ValidDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > kDomainMaxBytes ||
      domain.find('.') == std::string_view::npos) {
    return false;
  }
  std::string_view label;
  for (std::string_view rest = domain;;) {
    const std::size_t dot = rest.find('.');
    label = rest.substr(0, dot);
    if (label.empty() || label.size() > kLabelMaxBytes || label.front() == '-' ||
        label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!IsAsciiLetterOrDigit(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // A numeric top label is an address literal in disguise, not a host name.
  return !std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidCountry(std::string_view s) {
  return s.size() == 2 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool ValidPlan(std::string_view s) {
  const auto lower_or_digit = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (s.empty() || s.size() > kPlanMaxChars || !lower_or_digit(s.front())) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [&](char c) { return lower_or_digit(c) || c == '_' || c == '-'; });
}

}  // namespace

std::string SanitizeOperatorName(std::string_view name) {
  std::vector<UChar32> out;
  bool space_pending = false;
  int marks_in_row = 0;
  // Past 64 written code points the rest cannot change the result, which
  // keeps a huge name as cheap as a short one.
  for (CodePointReader r(name); !r.Done() && out.size() <= kNameMaxCodePoints;) {
    const UChar32 c = r.Next();
    if (IsWhiteSpace(c)) {
      space_pending = !out.empty();
      marks_in_row = 0;
      continue;
    }
    if (OpNameDropped(c)) continue;
    if (IsMark(c)) {
      // A mark needs a base of its own: not the start, not a blank, and at
      // most two stacked on one.
      if (marks_in_row >= 2 || out.empty() || space_pending) continue;
      ++marks_in_row;
    } else {
      if (space_pending) out.push_back(kSpace);
      marks_in_row = 0;
    }
    out.push_back(c);
    space_pending = false;
  }
  if (out.size() > kNameMaxCodePoints) {
    out.resize(kNameMaxCodePoints);
    while (!out.empty() && out.back() == kSpace) out.pop_back();
  }
  std::string text;
  text.reserve(out.size() * 2);
  for (UChar32 c : out) AppendUtf8(text, c);
  return text;
}

NameCheck CheckOperatorName(std::string_view name) {
  std::string cleaned = SanitizeOperatorName(name);
  if (cleaned.empty()) return {.name = {}, .reason = kNameEmpty};

  // The look-alike forms (fullwidth, small, circled, upper case) are judged
  // as the plain letters and digits they stand for.
  auto folded = FoldedForm(cleaned);
  if (!folded) return {.name = {}, .reason = kNameEmpty};  // refuse what cannot be judged
  if (LooksLikeContact(*folded)) return {.name = {}, .reason = kNameContact};

  int digit_run = 0;
  int digits = 0;
  bool letter = false;
  for (UChar32 c : *folded) {
    if (IsDecimalDigit(c)) {
      if (++digit_run > 2 || ++digits > 4) return {.name = {}, .reason = kNameDigits};
    } else if (IsLetter(c)) {
      digit_run = 0;
      letter = true;
    } else if (!IsMark(c)) {
      digit_run = 0;
    }
  }
  if (!letter) return {.name = {}, .reason = kNameNoLetter};
  if (OpNameMixedScriptWord(cleaned)) return {.name = {}, .reason = kNameMixedScript};
  return {.name = std::move(cleaned), .reason = {}};
}

std::string SanitizeOperatorEmail(std::string_view email) {
  if (email.empty() || email.size() > kEmailMaxBytes || !ValidUtf8(email)) return {};
  const std::size_t at = email.find('@');
  if (at == std::string_view::npos) return {};
  const std::string_view local = email.substr(0, at);
  const std::string_view domain = email.substr(at + 1);
  if (domain.find('@') != std::string_view::npos) return {};
  if (!ValidLocalPart(local) || !ValidDomain(domain)) return {};
  return std::string(email);
}

std::optional<ConsentIdentity> ConsentIdentityFrom(const OperatorClaims& claims) {
  if (!claims.verified) return std::nullopt;
  ConsentIdentity id;
  id.verified = *claims.verified;
  if (claims.account_age_days && *claims.account_age_days >= 0 &&
      *claims.account_age_days <= kAccountAgeMaxDays) {
    id.account_age_days = claims.account_age_days;
  }
  if (ValidCountry(claims.country)) id.country = claims.country;
  if (ValidPlan(claims.plan)) {
    id.plan = claims.plan;
    id.plan_paid = claims.plan_paid;
  }
  id.name = CheckOperatorName(claims.name).name;
  return id;
}

json::Value ConsentIdentityJson(const ConsentIdentity& identity) {
  json::Value v = json::Value::object();
  v["verified"] = identity.verified;
  if (identity.account_age_days) v["accountAgeDays"] = *identity.account_age_days;
  json::PutIfNotEmpty(v, "country", identity.country);
  json::PutIfNotEmpty(v, "plan", identity.plan);
  json::PutIfTrue(v, "planPaid", identity.plan_paid);
  json::PutIfNotEmpty(v, "name", identity.name);
  return v;
}

void ApplyFirmConsentFields(FirmConsentFields& fields,
                            const std::optional<ComputerOwnership>& state,
                            const FirmClaims& request) {
  if (request.via != "computer" || !state || !state->enrolled) return;
  if (request.firm_label.empty() && state->owner_kind != "firm") return;
  fields.firm_computer = true;
  fields.operator_is_owner = false;
  fields.firm_label = SanitizeOperatorName(request.firm_label);
  if (fields.firm_label.empty()) fields.firm_label = SanitizeOperatorName(state->firm_label);
  if (request.assigned_at.empty()) return;
  auto assigned = ParseRFC3339(request.assigned_at);
  if (!assigned) return;  // an unreadable time shows no assignment at all
  fields.assigned_at = *assigned;
  fields.assigned_by_label = SanitizeOperatorEmail(request.assigned_by_label);
  if (fields.assigned_by_label.empty()) {
    fields.assigned_by_label = SanitizeOperatorName(request.assigned_by_label);
  }
}

std::string OperatorDisplayName(const std::optional<ConsentIdentity>& identity) {
  if (!identity || !identity->verified) return {};
  const std::string_view name = identity->name;
  CodePointReader r(name);
  std::size_t count = 0;
  std::int32_t cut = 0;  // byte offset after the 39th code point
  while (!r.Done()) {
    r.Next();
    if (++count == kDisplayMaxCodePoints - 1) cut = r.Offset();
  }
  if (count <= kDisplayMaxCodePoints) return std::string(name);
  std::string_view head = name.substr(0, static_cast<std::size_t>(cut));
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  return std::string(head) + "\u2026";
}

}  // namespace qv::signaling
