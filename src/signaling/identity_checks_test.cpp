#include "signaling/identity_checks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/format.h"

namespace qv::signaling {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SanitizeOperatorNameTest, CleansWhatTheDialogWouldShow) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } kCases[] = {
      {"plain", "Alice Smith", "Alice Smith"},
      {"empty", "", ""},
      {"blank runs collapse, ends vanish", "  Alice \t\n  Smith  ", "Alice Smith"},
      {"no-break and ideographic spaces", "Alice\u00A0\u3000Smith\u3000", "Alice Smith"},
      {"line and paragraph separators are blanks", "A\u2028B\u2029C", "A B C"},
      {"fillers, braille blank and zero-width only", "\u3164\u2800\u115F\u1160\uFFA0\u200B", ""},
      {"zero-width inside a word vanishes", "Ali\u200Bce\u2060", "Alice"},
      {"bidi overrides and isolates", "\u202EAlice\u202C \u2067Bob\u2069", "Alice Bob"},
      {"controls", "Al\x01ice\x7F\u0085", "Alice"},
      {"private use and tags", "\uE000Bob\U000E0041", "Bob"},
      {"variation selector", "Bob\uFE0F", "Bob"},
      {"Khmer inherent vowel (ignorable mark)", "\u1780\u17B4", "\u1780"},
      {"unassigned code point", "A\u0378B", "AB"},
      {"replacement character", "A\uFFFDB", "AB"},
      {"invalid UTF-8",
       "Bo\xff"
       "b\xed\xa0\x80",
       "Bob"},
      {"mark at the start", "\u0301Alice", "Alice"},
      {"mark after a blank", "Alice \u0301Smith", "Alice Smith"},
      {"third mark in a row", "e\u0301\u0302\u0303x", "e\u0301\u0302x"},
      {"a blank resets the mark count", "e\u0301\u0302 f\u0301\u0302",
       "e\u0301\u0302 f\u0301\u0302"},
      {"a dropped code point keeps the count", "e\u0301\u200B\u0302\u0303", "e\u0301\u0302"},
      {"grapheme joiner is a filler", "e\u034F\u0301", "e\u0301"},
      {"blank before a dropped tail", "Alice \u200B", "Alice"},
      {"nul", "A\0B"s, "AB"},
      {"70 letters cut to 64", std::string(70, 'a'), std::string(64, 'a')},
      {"cut before a blank loses the blank", std::string(63, 'a') + " bcd", std::string(63, 'a')},
      {"64 code points of two bytes", Repeat("\u00e9", 65), Repeat("\u00e9", 64)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeOperatorName(c.in), c.want);
  }
}

TEST(CheckOperatorNameTest, AcceptsOrNamesTheReason) {
  const struct {
    const char* name;
    std::string in;
    std::string want_name;    // when accepted
    std::string_view reason;  // when refused
  } kCases[] = {
      {"plain", "Alice Smith", "Alice Smith", ""},
      {"cleaned form is returned", "  Alice\u200B  Smith ", "Alice Smith", ""},
      {"NFKC form is not returned", "\uFF21nn", "\uFF21nn", ""},
      {"empty", "", "", kNameEmpty},
      {"only invisible", "\u3164\u2800\u200B", "", kNameEmpty},
      {"at-sign", "bob@example", "", kNameContact},
      {"small at-sign", "bob\uFE6Bexample", "", kNameContact},
      {"fullwidth at-sign", "bob\uFF20example", "", kNameContact},
      {"scheme", "see http://x", "", kNameContact},
      {"www", "www.example", "", kNameContact},
      {"upper-case WWW", "WWW.Example", "", kNameContact},
      {"upper-case WWW and a blank", "Ask WWW. now", "", kNameContact},
      {"domain inside", "Support paypal.com", "", kNameContact},
      {"fullwidth domain", "\uFF50\uFF41\uFF59\uFF0E\uFF43\uFF4F", "", kNameContact},
      {"initial with a blank", "J. Smith", "J. Smith", ""},
      {"initial without a blank", "J.Smith", "", kNameContact},
      {"letter, dot, one letter", "J.S", "J.S", ""},
      {"two digits after a word", "Agent 12", "Agent 12", ""},
      {"three digits in a row", "Agent 123", "", kNameDigits},
      {"four in all", "a1 b2 c3 d4", "a1 b2 c3 d4", ""},
      {"five in all", "a1 b2 c3 d4 e5", "", kNameDigits},
      {"fullwidth digits", "Agent \uFF14\uFF15\uFF16", "", kNameDigits},
      {"Arabic-Indic digits", "Ali \u0663\u0664\u0665", "", kNameDigits},
      {"superscripts become digits", "Agent \u00B9\u00B2\u00B3", "", kNameDigits},
      {"a mark keeps the run", "Agent 1\u03012\u03013", "", kNameDigits},
      {"two digits alone", "12", "", kNameNoLetter},
      {"three digits alone", "123", "", kNameDigits},
      {"circled digits", "\u2460\u2461\u2462", "", kNameDigits},
      {"punctuation only", "...!", "", kNameNoLetter},
      {"symbols only", "\u2605\u2605", "", kNameNoLetter},
      {"roman numeral is letters", "Agent \u216B", "Agent \u216B", ""},
      {"Cyrillic letter among Latin", "P\u0430ypal", "", kNameMixedScript},
      {"Latin letter among Cyrillic", "\u0418\u0432a\u043D", "", kNameMixedScript},
      {"Greek alpha with Latin", "\u0391lpha", "", kNameMixedScript},
      {"Latin and Cyrillic words", "Paypal \u0410\u043B\u0438\u0441\u0430",
       "Paypal \u0410\u043B\u0438\u0441\u0430", ""},
      {"a hyphen splits words", "Ivan-\u0418\u0432\u0430\u043D", "Ivan-\u0418\u0432\u0430\u043D",
       ""},
      {"Han and Hiragana", "\u6F22\u5B57\u3072\u3089", "\u6F22\u5B57\u3072\u3089", ""},
      {"Han and Hangul", "\uD55C\uAD6D\u6F22\u5B57", "\uD55C\uAD6D\u6F22\u5B57", ""},
      {"Han and Bopomofo", "\u6F22\u3105", "\u6F22\u3105", ""},
      {"Hiragana and Hangul", "\u3072\u3089\uD55C\uAD6D", "", kNameMixedScript},
      {"Bopomofo and Katakana", "\u3105\u30AB", "", kNameMixedScript},
      {"Latin beside Katakana", "Sony\u30AB\u30E1\u30E9", "Sony\u30AB\u30E1\u30E9", ""},
      {"Latin beside Arabic", "A\u0639\u0644\u064A", "A\u0639\u0644\u064A", ""},
      {"Latin, Han and Hangul", "K\u6F22\uD55C", "K\u6F22\uD55C", ""},
      {"Cyrillic beside Arabic", "\u0410\u0639", "", kNameMixedScript},
      {"combining mark has no script", "Jose\u0301", "Jose\u0301", ""},
      {"mixed word after a clean one", "Alice P\u0430ypal", "", kNameMixedScript},
      {"contact wins over digits", "a1234@b", "", kNameContact},
      {"digits win over mixed script", "P\u0430y 123", "", kNameDigits},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const NameCheck got = CheckOperatorName(c.in);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.name, c.want_name);
  }
}

TEST(SanitizeOperatorEmailTest, KeepsOnlyPlausibleAddresses) {
  const std::string local64(64, 'a');
  const std::string label63(63, 'b');
  // 64 + 1 + 189 = 254 bytes.
  const std::string longest = local64 + "@" + label63 + "." + label63 + "." + std::string(61, 'c');
  const struct {
    const char* name;
    std::string in;
    bool kept;
  } kCases[] = {
      {"plain", "ann@example.com", true},
      {"kept as written", "Ann.Lee@Example.COM", true},
      {"every special character", "x.!#$%&'*+/=?^_`{|}~-@x.com", true},
      {"numeric label before the last", "a@123.example.com", true},
      {"punycode label", "a@xn--bcher-kva.de", true},
      {"local part of 64", local64 + "@x.com", true},
      {"local part of 65", local64 + "a@x.com", false},
      {"label of 63", "a@" + label63 + ".com", true},
      {"label of 64", "a@" + label63 + "b.com", false},
      {"254 bytes", longest, true},
      {"255 bytes", longest + "c", false},
      {"empty", "", false},
      {"no at-sign", "ann.example.com", false},
      {"second at-sign", "a@b@x.com", false},
      {"trailing at-sign", "a@x.com@", false},
      {"empty local part", "@x.com", false},
      {"empty domain", "a@", false},
      {"no dot in the domain", "a@localhost", false},
      {"label starts with a hyphen", "a@-x.com", false},
      {"label ends with a hyphen", "a@x-.com", false},
      {"numeric last label", "a@example.123", false},
      {"address literal", "a@1.2.3.4", false},
      {"empty label", "a@x..com", false},
      {"leading dot in the domain", "a@.x.com", false},
      {"trailing dot in the domain", "a@x.com.", false},
      {"underscore in the domain", "a@x_y.com", false},
      {"local part starts with a dot", ".a@x.com", false},
      {"local part ends with a dot", "a.@x.com", false},
      {"two dots in the local part", "a..b@x.com", false},
      {"blank", "a b@x.com", false},
      {"leading blank", " a@x.com", false},
      {"quote", "\"a\"@x.com", false},
      {"non-ASCII local part", "\u00E4@x.com", false},
      {"Unicode domain", "a@b\u00FCcher.de", false},
      {"fullwidth at-sign", "a\uFF20x.com", false},
      {"invalid UTF-8", "a\xff@x.com", false},
      {"control character", "a\x01@x.com", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeOperatorEmail(c.in), c.kept ? c.in : "");
  }
}

TEST(ConsentIdentityTest, TakesOnlyStrictlyValidFields) {
  constexpr std::nullopt_t kNone = std::nullopt;
  const struct {
    const char* case_name;
    std::optional<bool> verified;
    std::optional<std::int64_t> age;
    std::string country, plan;
    bool paid;
    std::string name;
    const char* want;  // the block's JSON; nullptr: no block
  } kCases[] = {
      {"no verified key", kNone, 5, "DE", "pro", true, "Ann", nullptr},
      {"unverified keeps its fields", false, 5, "", "", false, "Ann",
       R"({"verified":false,"accountAgeDays":5,"name":"Ann"})"},
      {"age 0", true, 0, "", "", false, "", R"({"verified":true,"accountAgeDays":0})"},
      {"age 100000", true, 100000, "", "", false, "",
       R"({"verified":true,"accountAgeDays":100000})"},
      {"age 100001 dropped", true, 100001, "", "", false, "", R"({"verified":true})"},
      {"age -1 dropped", true, -1, "", "", false, "", R"({"verified":true})"},
      {"country", true, kNone, "DE", "", false, "", R"({"verified":true,"country":"DE"})"},
      {"lower-case country", true, kNone, "de", "", false, "", R"({"verified":true})"},
      {"three-letter country", true, kNone, "DEU", "", false, "", R"({"verified":true})"},
      {"non-ASCII country", true, kNone, "\u00C4\u00D6", "", false, "", R"({"verified":true})"},
      {"plan with paid", true, kNone, "", "pro_2", true, "",
       R"({"verified":true,"plan":"pro_2","planPaid":true})"},
      {"plan of 32", true, kNone, "", "9-------------------------------", false, "",
       R"({"verified":true,"plan":"9-------------------------------"})"},
      {"plan of 33", true, kNone, "", std::string(33, 'a'), true, "", R"({"verified":true})"},
      {"capital in plan drops paid too", true, kNone, "", "Pro", true, "", R"({"verified":true})"},
      {"plan starting with a hyphen", true, kNone, "", "-pro", true, "", R"({"verified":true})"},
      {"paid without a plan", true, kNone, "", "", true, "", R"({"verified":true})"},
      {"name cleaned", true, kNone, "", "", false, " Ann\u200B  Lee ",
       R"({"verified":true,"name":"Ann Lee"})"},
      {"name refused", true, kNone, "", "", false, "ann@x.com", R"({"verified":true})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.case_name);
    OperatorClaims claims;
    claims.verified = c.verified;
    claims.account_age_days = c.age;
    claims.country = c.country;
    claims.plan = c.plan;
    claims.plan_paid = c.paid;
    claims.name = c.name;
    const auto got = ConsentIdentityFrom(claims);
    ASSERT_EQ(got.has_value(), c.want != nullptr);
    if (got) {
      EXPECT_EQ(json::Write(ConsentIdentityJson(*got)), c.want);
    }
  }
}

TEST(ConsentIdentityTest, WritesKeysInOrderAndOmitsEmptyOnes) {
  ConsentIdentity full;
  full.verified = true;
  full.account_age_days = 0;
  full.country = "DE";
  full.plan = "pro";
  full.plan_paid = true;
  full.name = "Ann <Lee>";
  EXPECT_EQ(json::Write(ConsentIdentityJson(ConsentIdentity{})), R"({"verified":false})");
  EXPECT_EQ(json::Write(ConsentIdentityJson(full)),
            R"({"verified":true,"accountAgeDays":0,"country":"DE","plan":"pro","planPaid":true,)"
            R"("name":"Ann \u003cLee\u003e"})");
}

TEST(ConsentIdentityTest, DisplayNameOnlyWhenVerifiedAndCut) {
  const std::string forty = Repeat("\u00E9", 40);
  const struct {
    const char* case_name;
    bool present, verified;
    std::string name, want;
  } kCases[] = {
      {"no identity", false, true, "Ann", ""},
      {"unverified", true, false, "Ann", ""},
      {"verified", true, true, "Ann", "Ann"},
      {"40 code points whole", true, true, forty, forty},
      {"41 cut to 39 and an ellipsis", true, true, forty + "x", Repeat("\u00E9", 39) + "\u2026"},
      {"blanks before the cut removed", true, true, std::string(37, 'a') + "  bcdef",
       std::string(37, 'a') + "\u2026"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.case_name);
    std::optional<ConsentIdentity> identity;
    if (c.present) {
      identity.emplace();
      identity->verified = c.verified;
      identity->name = c.name;
    }
    EXPECT_EQ(OperatorDisplayName(identity), c.want);
  }
}

std::string Describe(const FirmConsentFields& f) {
  return "owner=" + std::to_string(f.operator_is_owner) +
         " firm=" + std::to_string(f.firm_computer) + " label=" + f.firm_label +
         " at=" + (f.assigned_at ? FormatRFC3339(*f.assigned_at) : "-") +
         " by=" + f.assigned_by_label;
}

TEST(FirmConsentFieldsTest, FillOnlyForAFirmsEnrolledComputer) {
  const std::optional<ComputerOwnership> kNoState;
  const ComputerOwnership firm{
      .enrolled = true, .owner_kind = "firm", .firm_label = " Acme\u200B Ltd "};
  const ComputerOwnership user{.enrolled = true, .owner_kind = "user", .firm_label = ""};
  const ComputerOwnership unenrolled{.enrolled = false, .owner_kind = "firm", .firm_label = "Acme"};
  const std::string kUntouched = "owner=1 firm=0 label= at=- by=";
  const struct {
    const char* name;
    std::optional<ComputerOwnership> state;
    FirmClaims request;
    std::string want;
  } kCases[] = {
      {"not through the computer", firm, {"", "Beta", "", ""}, kUntouched},
      {"no computer state", kNoState, {"computer", "Beta", "", ""}, kUntouched},
      {"not enrolled", unenrolled, {"computer", "Beta", "", ""}, kUntouched},
      {"a user's computer, no firm label", user, {"computer", "", "", ""}, kUntouched},
      {"a user's computer with a firm label",
       user,
       {"computer", "Beta\u202E", "", ""},
       "owner=0 firm=1 label=Beta at=- by="},
      {"the request's label first",
       firm,
       {"computer", "Beta", "", ""},
       "owner=0 firm=1 label=Beta at=- by="},
      {"the state's label when the request's cleans away",
       firm,
       {"computer", "\u200B", "", ""},
       "owner=0 firm=1 label=Acme Ltd at=- by="},
      {"assigned by an address",
       firm,
       {"computer", "", "2024-01-02T04:04:05+01:00", "ann@example.com"},
       "owner=0 firm=1 label=Acme Ltd at=2024-01-02T03:04:05Z by=ann@example.com"},
      {"assigned by a name",
       firm,
       {"computer", "", "2024-01-02T03:04:05.5Z", " IT \u200Bdesk"},
       "owner=0 firm=1 label=Acme Ltd at=2024-01-02T03:04:05Z by=IT desk"},
      {"unreadable time shows no assignment",
       firm,
       {"computer", "", "2024-01-02 03:04:05", "ann@example.com"},
       "owner=0 firm=1 label=Acme Ltd at=- by="},
      {"no time, no assigner",
       firm,
       {"computer", "", "", "ann@example.com"},
       "owner=0 firm=1 label=Acme Ltd at=- by="},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FirmConsentFields fields;
    fields.operator_is_owner = true;
    ApplyFirmConsentFields(fields, c.state, c.request);
    EXPECT_EQ(Describe(fields), c.want);
  }
}

}  // namespace
}  // namespace qv::signaling
