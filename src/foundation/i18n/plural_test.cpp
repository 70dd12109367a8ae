#include "foundation/i18n/plural.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "foundation/i18n/languages.h"

namespace qv::i18n {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

Relation Rel(char operand, std::int64_t mod, bool negate,
             std::vector<std::pair<std::int64_t, std::int64_t>> ranges) {
  return Relation{operand, mod, negate, std::move(ranges)};
}

TEST(ParseConditionTest, BuildsAlternativesOfRelations) {
  const struct {
    const char* rule;
    Condition want;
  } kCases[] = {
      {"n = 1", {{{Rel('n', 0, false, {{1, 1}})}}}},
      {"  i = 1 and v = 0\t", {{{Rel('i', 0, false, {{1, 1}}), Rel('v', 0, false, {{0, 0}})}}}},
      {"n % 10 = 1 and n % 100 != 11",
       {{{Rel('n', 10, false, {{1, 1}}), Rel('n', 100, true, {{11, 11}})}}}},
      {"n = 0 or n != 2..4,7,10..12",
       {{{Rel('n', 0, false, {{0, 0}})}, {Rel('n', 0, true, {{2, 4}, {7, 7}, {10, 12}})}}}},
      {"n=1", {{{Rel('n', 0, false, {{1, 1}})}}}},
      {"e = 0 and i != 0 and i % 1000000 = 0 and v = 0 or e != 0..5",
       {{{Rel('e', 0, false, {{0, 0}}), Rel('i', 0, true, {{0, 0}}),
          Rel('i', 1000000, false, {{0, 0}}), Rel('v', 0, false, {{0, 0}})},
         {Rel('e', 0, true, {{0, 5}})}}}},
      {"n = 9223372036854775807", {{{Rel('n', 0, false, {{kMax, kMax}})}}}},
      {"c = 007", {{{Rel('c', 0, false, {{7, 7}})}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    auto got = ParseCondition(c.rule);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseConditionTest, RejectsMalformedRules) {
  const struct {
    const char* rule;
    const char* want;
  } kCases[] = {
      {"", "empty rule"},
      {" \t ", "empty rule"},
      {"n = 1 @integer 1", "unexpected text \"@integer 1\""},
      {"n = 1.5", "unexpected text \".5\""},
      {"N = 1", "unexpected text \"N = 1\""},
      {"n ! 1", "unexpected text \"! 1\""},
      {"n = -1", "unexpected text \"-1\""},
      {"x = 1", "unknown operand \"x\""},
      {"nn = 1", "unknown operand \"nn\""},
      {"1 = 1", "unknown operand \"1\""},
      {"n % 0 = 1", "modulo by zero"},
      {"n % 00 = 1", "modulo by zero"},
      {"n 1", "expected = or !=, got \"1\""},
      {"n % 10 % 3 = 1", "expected = or !=, got \"%\""},
      {"n = one", "expected a number, got \"one\""},
      {"n % x = 1", "expected a number, got \"x\""},
      {"n = 9223372036854775808", "expected a number, got \"9223372036854775808\""},
      {"n = 1..", "unexpected end of rule \"n = 1..\""},
      {"n = 1 or", "unexpected end of rule \"n = 1 or\""},
      {" n = 1 and ", "unexpected end of rule \"n = 1 and\""},
      {"n", "unexpected end of rule \"n\""},
      {"n = 1,", "unexpected end of rule \"n = 1,\""},
      {"n = 1 2", "unexpected \"2\" in rule \"n = 1 2\""},
      {"n = 1 = 2", "unexpected \"=\" in rule \"n = 1 = 2\""},
      {"n = 1 nor n = 2", "unexpected \"nor\" in rule \"n = 1 nor n = 2\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    auto got = ParseCondition(c.rule);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(ConditionTest, MatchesWholeCounts) {
  const struct {
    const char* rule;
    std::int64_t count;
    bool want;
  } kCases[] = {
      {"n = 1", 1, true},
      {"n = 1", -1, true},  // the absolute value decides
      {"n = 1", 0, false},
      {"i = 1 and v = 0", 1, true},
      {"v = 1", 1, false},  // whole counts show no fraction digits
      {"f = 0 and t = 0 and w = 0 and e = 0 and c = 0", 12, true},
      {"n % 10 = 2..4 and n % 100 != 12..14", 23, true},
      {"n % 10 = 2..4 and n % 100 != 12..14", 113, false},
      {"n % 10 = 2..4 and n % 100 != 12..14", -112, false},
      {"n = 3 or n = 5", 5, true},
      {"n != 3,5", 4, true},
      {"n != 3,5", 5, false},
      {"n = 5..3", 4, false},  // an empty range holds nothing
      {"n = 9223372036854775807", kMax, true},
      // |INT64_MIN| is 2^63: above every bound, and 8 modulo 10.
      {"n = 9223372036854775807", kMin, false},
      {"n % 10 = 8", kMin, true},
      {"i % 1000000 = 0 and i != 0", 3000000, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.rule) + " @ " + std::to_string(c.count));
    auto condition = ParseCondition(c.rule);
    ASSERT_TRUE(condition.has_value()) << condition.error().Text();
    EXPECT_EQ(condition->Matches(c.count), c.want);
  }
}

TEST(ConditionTest, HandBuiltBoundsAndModuliStaySound) {
  // Conditions built by hand may carry what the parser never produces.
  const Condition negative_bounds{{{Rel('n', 0, false, {{-5, -1}})}}};
  EXPECT_FALSE(negative_bounds.Matches(-3));  // the value is never negative
  const Condition spanning_zero{{{Rel('n', 0, false, {{-5, 2}})}}};
  EXPECT_TRUE(spanning_zero.Matches(-2));
  const Condition negative_mod{{{Rel('n', -10, false, {{3, 3}})}}};
  EXPECT_TRUE(negative_mod.Matches(13));
  const Condition nothing{};
  EXPECT_FALSE(nothing.Matches(1));
}

TEST(PluralCategoryTest, FirstCategoryInFixedOrderWins) {
  const std::vector<PluralRule> rules = {
      {"many", "n % 10 = 5"}, {"few", "n = 5"},   // few comes before many
      {"one", "n = 1"},       {"one", "n = 21"},  // a second rule of the same category
      {"other", "n = 7"},                         // not a category to choose
      {"bogus", "n = 8"},     {"two", "n = @"},   // does not parse: inert
      {"zero", "n = 0"},
  };
  const struct {
    std::int64_t count;
    std::string_view want;
  } kCases[] = {
      {0, "zero"},  {1, "one"},   {21, "one"},  {-21, "one"}, {5, "few"},
      {15, "many"}, {7, "other"}, {8, "other"}, {2, "other"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(PluralCategory(rules, c.count), c.want);
  }
  EXPECT_EQ(PluralCategory({}, 1), "other");
}

TEST(PluralTest, LanguagesOfTheList) {
  const struct {
    const char* lang;
    std::int64_t count;
    std::string_view want;
  } kCases[] = {
      {"en", 1, "one"},
      {"en", -1, "one"},
      {"en", 0, "other"},
      {"en", 2, "other"},
      {"en", 11, "other"},
      {"en", 21, "other"},
      {"en", kMin, "other"},
      {"en", kMax, "other"},
      {"es", 1, "one"},
      {"es", -1, "one"},
      {"es", 0, "other"},
      {"es", 1000000, "other"},
      {"de", 1, "one"},
      {"de", 2, "other"},
      {"de", 101, "other"},
      // Languages without a row choose "other" always.
      {"ru", 1, "other"},
      {"fr", 1, "other"},
      {"", 1, "other"},
      {"EN", 1, "other"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.count));
    EXPECT_EQ(Plural(c.lang, c.count), c.want);
  }
}

TEST(LanguagesTest, ListInOrderHandedOutAsCopies) {
  std::vector<Language> list = Languages();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (Language{"en", "English", "English", {{"one", "i = 1 and v = 0"}}}));
  EXPECT_EQ(list[1], (Language{"es", "Español", "Spanish", {{"one", "n = 1"}}}));
  EXPECT_EQ(list[2], (Language{"de", "Deutsch", "German", {{"one", "i = 1 and v = 0"}}}));

  list[0].plural[0].condition = "n = 2";
  list[0].code = "xx";
  EXPECT_EQ(Languages()[0].code, "en");
  EXPECT_EQ(Plural("en", 1), "one");
  EXPECT_EQ(Plural("en", 2), "other");
}

// ICU's CLDR data is an independent statement of the same plural rules.
// The one known difference: CLDR gives Spanish a "many" form for whole
// millions ("1 millón de horas"), which this catalog has no texts for; the
// language list keeps Spanish to "one", so those counts take "other".
TEST(PluralTest, AgreesWithIcuForWholeCounts) {
  std::vector<std::int64_t> counts;
  for (std::int64_t n = -2000; n <= 2000; ++n) counts.push_back(n);
  for (std::int64_t n : {999999LL, 1000000LL, 1000001LL, 2000000LL, 21000000LL, 1000000000LL,
                         2147483647LL, 1000000000000LL, 9007199254740992LL}) {
    counts.push_back(n);
    counts.push_back(-n);
  }
  for (const char* lang : {"en", "es", "de"}) {
    SCOPED_TRACE(lang);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> icu_rules(
        icu::PluralRules::forLocale(icu::Locale(lang), status));
    ASSERT_TRUE(U_SUCCESS(status) && icu_rules != nullptr) << u_errorName(status);
    int many = 0;
    for (std::int64_t n : counts) {
      std::string icu_category;
      icu_rules->select(static_cast<double>(n)).toUTF8String(icu_category);
      const std::string_view ours = Plural(lang, n);
      if (std::string_view(lang) == "es" && icu_category == "many") {
        EXPECT_EQ(n % 1000000, 0) << n;
        EXPECT_EQ(ours, "other") << n;
        ++many;
        continue;
      }
      EXPECT_EQ(ours, icu_category) << n;
    }
    if (std::string_view(lang) == "es") {
      EXPECT_GT(many, 0) << "the oracle showed no Spanish many";
    }
  }
}

}  // namespace
}  // namespace qv::i18n
