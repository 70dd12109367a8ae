#include "foundation/i18n/plural.h"

#include <array>
#include <charconv>
#include <optional>
#include <system_error>

#include "core/format.h"
#include "foundation/i18n/text_util.h"

namespace qv::i18n {
namespace {

constexpr std::string_view kOperands = "nivwftec";
constexpr std::array<std::string_view, 5> kCategoryOrder = {"zero", "one", "two", "few", "many"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// Splits a trimmed rule into tokens: "..", "!=", "%", ",", "=", digit runs
// and runs of a-z. Blanks and tabs between tokens are skipped.
Result<std::vector<std::string_view>> Tokenize(std::string_view rule) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < rule.size()) {
    const char c = rule[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    if (c == '.' && i + 1 < rule.size() && rule[i + 1] == '.') {
      end = i + 2;
    } else if (c == '!' && i + 1 < rule.size() && rule[i + 1] == '=') {
      end = i + 2;
    } else if (c == '%' || c == ',' || c == '=') {
      // single character
    } else if (IsDigit(c)) {
      while (end < rule.size() && IsDigit(rule[end])) ++end;
    } else if (IsLower(c)) {
      while (end < rule.size() && IsLower(rule[end])) ++end;
    } else {
      return Fail(Errorf("unexpected text %q", rule.substr(i)));
    }
    tokens.push_back(rule.substr(i, end - i));
    i = end;
  }
  return tokens;
}

class Parser {
 public:
  Parser(std::string_view rule, std::vector<std::string_view> tokens)
      : rule_(rule), tokens_(std::move(tokens)) {}

  Result<Condition> Parse() {
    Condition condition;
    while (true) {
      auto alternative = ParseAndList();
      if (!alternative) return Fail(alternative.error());
      condition.alternatives.push_back(std::move(*alternative));
      if (!Accept("or")) break;
    }
    if (pos_ < tokens_.size()) {
      return Fail(Errorf("unexpected %q in rule %q", tokens_[pos_], rule_));
    }
    return condition;
  }

 private:
  Result<std::vector<Relation>> ParseAndList() {
    std::vector<Relation> relations;
    while (true) {
      auto relation = ParseRelation();
      if (!relation) return Fail(relation.error());
      relations.push_back(std::move(*relation));
      if (!Accept("and")) return relations;
    }
  }

  Result<Relation> ParseRelation() {
    Relation relation;
    auto operand = Need();
    if (!operand) return Fail(operand.error());
    if (operand->size() != 1 || kOperands.find((*operand)[0]) == std::string_view::npos) {
      return Fail(Errorf("unknown operand %q", *operand));
    }
    relation.operand = (*operand)[0];

    if (Accept("%")) {
      auto mod = NeedNumber();
      if (!mod) return Fail(mod.error());
      if (*mod == 0) return Fail(Error::New("modulo by zero"));
      relation.mod = *mod;
    }

    auto comparison = Need();
    if (!comparison) return Fail(comparison.error());
    if (*comparison == "!=") {
      relation.negate = true;
    } else if (*comparison != "=") {
      return Fail(Errorf("expected = or !=, got %q", *comparison));
    }

    while (true) {
      auto low = NeedNumber();
      if (!low) return Fail(low.error());
      std::int64_t high = *low;
      if (Accept("..")) {
        auto upper = NeedNumber();
        if (!upper) return Fail(upper.error());
        high = *upper;
      }
      relation.ranges.emplace_back(*low, high);
      if (!Accept(",")) return relation;
    }
  }

  bool Accept(std::string_view token) {
    if (pos_ < tokens_.size() && tokens_[pos_] == token) {
      ++pos_;
      return true;
    }
    return false;
  }

  Result<std::string_view> Need() {
    if (pos_ >= tokens_.size()) return Fail(Errorf("unexpected end of rule %q", rule_));
    return tokens_[pos_++];
  }

  Result<std::int64_t> NeedNumber() {
    auto token = Need();
    if (!token) return Fail(token.error());
    std::int64_t value = 0;
    const char* first = token->data();
    const char* last = first + token->size();
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last) {
      return Fail(Errorf("expected a number, got %q", *token));
    }
    return value;
  }

  std::string_view rule_;
  std::vector<std::string_view> tokens_;
  std::size_t pos_ = 0;
};

// |n| without overflow: the magnitude of INT64_MIN is 2^63, which only an
// unsigned 64-bit value holds.
std::uint64_t Magnitude(std::int64_t n) {
  return n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
}

bool InRange(std::uint64_t value, std::int64_t low, std::int64_t high) {
  if (high < 0) return false;
  if (low > 0 && value < static_cast<std::uint64_t>(low)) return false;
  return value <= static_cast<std::uint64_t>(high);
}

bool Holds(const Relation& relation, std::uint64_t magnitude) {
  std::uint64_t value = (relation.operand == 'n' || relation.operand == 'i') ? magnitude : 0;
  if (relation.mod != 0) value %= Magnitude(relation.mod);
  bool in_any = false;
  for (const auto& [low, high] : relation.ranges) {
    if (InRange(value, low, high)) {
      in_any = true;
      break;
    }
  }
  return relation.negate ? !in_any : in_any;
}

}  // namespace

bool Condition::Matches(std::int64_t count) const {
  const std::uint64_t magnitude = Magnitude(count);
  for (const auto& alternative : alternatives) {
    bool all = true;
    for (const Relation& relation : alternative) {
      if (!Holds(relation, magnitude)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

Result<Condition> ParseCondition(std::string_view rule) {
  rule = TrimBlanks(rule);
  auto tokens = Tokenize(rule);
  if (!tokens) return Fail(tokens.error());
  if (tokens->empty()) return Fail(Error::New("empty rule"));
  return Parser(rule, std::move(*tokens)).Parse();
}

std::string_view PluralCategory(std::span<const PluralRule> rules, std::int64_t count) {
  for (std::string_view category : kCategoryOrder) {
    for (const PluralRule& rule : rules) {
      if (rule.category != category) continue;
      auto condition = ParseCondition(rule.condition);
      if (condition && condition->Matches(count)) return category;
    }
  }
  return "other";
}

}  // namespace qv::i18n
