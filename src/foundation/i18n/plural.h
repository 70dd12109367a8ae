// Plural rules in the CLDR plural-rule syntax ("i = 1 and v = 0",
// "n % 10 = 2..4 and n % 100 != 12..14 or n = 0"), as the window-text
// catalog uses them to pick "_one" or "_other" forms.
//
// Counts are whole numbers, so the fraction operands (v, w, f, t, e, c) are
// always 0 and n and i are the count's absolute value. Everything here is
// pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qv::i18n {

// One rule of a language: the category it selects ("zero", "one", "two",
// "few" or "many") and its condition in the CLDR syntax.
struct PluralRule {
  std::string category;
  std::string condition;

  friend bool operator==(const PluralRule&, const PluralRule&) = default;
};

// One comparison of a condition: operand [% mod] (= | !=) ranges.
struct Relation {
  char operand = 'n';                                         // one of n, i, v, w, f, t, e, c
  std::int64_t mod = 0;                                       // 0: no modulus
  bool negate = false;                                        // "!="
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // inclusive

  friend bool operator==(const Relation&, const Relation&) = default;
};

// A parsed condition: alternatives joined by "or", each a list of relations
// joined by "and".
struct Condition {
  std::vector<std::vector<Relation>> alternatives;

  // True when every relation of at least one alternative holds for count.
  bool Matches(std::int64_t count) const;

  friend bool operator==(const Condition&, const Condition&) = default;
};

// Parses a rule. Errors carry the texts "empty rule", "unexpected text %q",
// "unknown operand %q", "modulo by zero", "expected = or !=, got %q",
// "expected a number, got %q", "unexpected end of rule %q" and
// "unexpected %q in rule %q".
Result<Condition> ParseCondition(std::string_view rule);

// The first category, in the order zero, one, two, few, many, that has a
// rule matching count; "other" when none does. Rules are parsed at every
// call; a rule that does not parse never matches, and a rule whose category
// is not one of the five is never considered.
std::string_view PluralCategory(std::span<const PluralRule> rules, std::int64_t count);

}  // namespace qv::i18n
