#include "foundation/diaglog/redact.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::diaglog {
namespace {

struct RuleText {
  std::string_view pattern;
  std::string_view replacement;  // "${n}" names capture group n
};

// Applied in this order; each rule sees the output of the one before.
constexpr std::array<RuleText, 15> kRules = {{
    {R"re((?i)(authorization:\s*bearer\s+)[^\s,;"']+)re", "${1}<redacted>"},
    {R"re(\beyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)re", "<redacted>"},
    {R"re((?i)a=fingerprint:[^\r\n]*)re", "a=fingerprint:<redacted>"},
    {R"re((?i)a=ice-ufrag:[^\s\r\n;]*)re", "a=ice-ufrag:<redacted>"},
    {R"re((?i)a=ice-pwd:[^\s\r\n;]*)re", "a=ice-pwd:<redacted>"},
    {R"re((?i)(^|[^A-Za-z0-9_-])ufrag=[^\s;&,'"]*)re", "${1}ufrag=<redacted>"},
    {R"re((?i)(^|[^A-Za-z0-9_-])pwd=[^\s;&,'"]*)re", "${1}pwd=<redacted>"},
    {R"re((?i)\b(ufrag|pwd)\s+[^\s,;&"'}\]]+)re", "${1} <redacted>"},
    {R"re((?i)(^|[^A-Za-z0-9_-])("?(?:ice[-_]?ufrag|ice[-_]?pwd|ufrag|pwd)"?\s*[:=]\s*)"[^"]*")re",
     R"re(${1}${2}"<redacted>")re"},
    {R"re((?i)(^|[^A-Za-z0-9_-])("?(?:ice[-_]?ufrag|ice[-_]?pwd|ufrag|pwd)"?\s*[:=]\s*)[^\s,;&"'}\]]+)re",
     "${1}${2}<redacted>"},
    {R"re((?i)("?(?:credential|password)"?\s*[:=]\s*)"[^"]*")re", R"re(${1}"<redacted>")re"},
    {R"re((?i)\b(credential|password)\s*=\s*[^\s,;&"']+)re", "${1}=<redacted>"},
    {R"re((?i)\b(credential|password)\s*:\s*[^\s,;&"']+)re", "${1}:<redacted>"},
    {R"re((?i)\baccess_token=[^&\s"'#]+)re", "access_token=<redacted>"},
    {R"re((?i)\btoken=[^&\s"'#]+)re", "token=<redacted>"},
}};

// "${1}" → "\1", the form RE2::Rewrite reads; a literal backslash is doubled.
std::string ToRe2Rewrite(std::string_view replacement) {
  std::string out;
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    char c = replacement[i];
    std::size_t close = std::string_view::npos;
    if (replacement.substr(i, 2) == "${") close = replacement.find('}', i);
    if (close != std::string_view::npos) {
      out += '\\';
      out.append(replacement.substr(i + 2, close - i - 2));
      i = close;
      continue;
    }
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

struct Rule {
  std::unique_ptr<RE2> re;
  std::string rewrite;
};

// Tells which rules could match a text at all, so that the common line with
// nothing secret-looking skips the regular expressions. FilteredRE2 derives,
// for every rule, literal strings (atoms) that any match must contain; one
// pass of an RE2::Set finds which atoms occur. A rule that fails the filter
// cannot match, so skipping it never changes the result.
class RuleFilter {
 public:
  RuleFilter(const std::vector<std::string>& patterns, const RE2::Options& options) {
    for (const std::string& pattern : patterns) {
      int id = 0;
      if (filter_.Add(pattern, options, &id) != RE2::NoError) std::abort();
    }
    std::vector<std::string> atoms;
    filter_.Compile(&atoms);
    // Atoms come lowercased; the text is searched without regard to case
    // (in Latin-1 that also folds some non-ASCII letters, which can only
    // let more rules through, never fewer).
    RE2::Options set_options = options;
    set_options.set_case_sensitive(false);
    atom_set_ = std::make_unique<RE2::Set>(set_options, RE2::UNANCHORED);
    for (const std::string& atom : atoms) {
      if (atom_set_->Add(RE2::QuoteMeta(atom), nullptr) < 0) std::abort();
    }
    if (!atoms.empty() && !atom_set_->Compile()) std::abort();
    has_atoms_ = !atoms.empty();
  }

  using Mask = std::array<bool, kRules.size()>;

  // Sets may[i] for every rule that could match `text`, clears the others.
  void Potentials(std::string_view text, Mask& may) const {
    // Reused per thread: this runs for every log line.
    thread_local std::vector<int> found;
    thread_local std::vector<int> potential;
    found.clear();
    if (has_atoms_) {
      RE2::Set::ErrorInfo error{RE2::Set::kNoError};
      if (!atom_set_->Match(text, &found, &error) && error.kind != RE2::Set::kNoError) {
        // The search itself failed (out of memory): every rule must run.
        may.fill(true);
        return;
      }
    }
    filter_.AllPotentials(found, &potential);
    may.fill(false);
    for (int id : potential) may[static_cast<std::size_t>(id)] = true;
  }

 private:
  re2::FilteredRE2 filter_{3};
  std::unique_ptr<RE2::Set> atom_set_;
  bool has_atoms_ = false;
};

struct Table {
  std::vector<Rule> rules;
  std::unique_ptr<RuleFilter> filter;
};

Table Compile() {
  // Latin-1 makes every byte one character. In UTF-8 mode RE2 lets no class
  // match an invalid byte, so a secret holding one would be masked only up to
  // that byte; byte-wise, a class that excludes only ASCII covers the same
  // bytes a rune-wise match would.
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  Table table;
  std::vector<std::string> patterns;
  table.rules.reserve(kRules.size());
  for (const RuleText& text : kRules) {
    Rule rule;
    patterns.push_back(internal::SpellUnicodeFolds(text.pattern));
    rule.re = std::make_unique<RE2>(patterns.back(), options);
    rule.rewrite = ToRe2Rewrite(text.replacement);
    std::string why;
    // The table is fixed; a rule that does not compile is a programming
    // error and must not silently stop masking.
    if (!rule.re->ok() || !rule.re->CheckRewriteString(rule.rewrite, &why)) std::abort();
    table.rules.push_back(std::move(rule));
  }
  table.filter = std::make_unique<RuleFilter>(patterns, options);
  return table;
}

const Table& Rules() {
  static const Table table = Compile();
  return table;
}

}  // namespace

namespace internal {

std::string SpellUnicodeFolds(std::string_view pattern) {
  if (!pattern.starts_with("(?i)")) return std::string(pattern);
  std::string out;
  out.reserve(pattern.size() * 2);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      out += c;
      out += pattern[++i];
      continue;
    }
    if (in_class) {
      // Inside a class the letters are ranges' ends or members; the extra
      // UTF-8 bytes would need their own class entries, and the table's
      // classes with letters only ever exclude them, so over-matching the
      // trailing byte of a folded letter masks more, never less.
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A ']' right after '[' or '[^' is a member, not the end.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (c == '(' && i + 1 < pattern.size() && pattern[i + 1] == '?') {
      // Flag groups such as "(?i)" or "(?:" carry no literal letters.
      std::size_t end = pattern.find_first_of(":)", i);
      if (end == std::string_view::npos) end = pattern.size() - 1;
      out.append(pattern.substr(i, end - i + 1));
      i = end;
      continue;
    }
    if (c == 'k' || c == 'K') {
      out += R"((?:k|(?-i:\x{e2}\x{84}\x{aa})))";
    } else if (c == 's' || c == 'S') {
      out += R"((?:s|(?-i:\x{c5}\x{bf})))";
    } else {
      out += c;
    }
  }
  return out;
}

std::string RedactEveryRule(std::string_view line) {
  std::string out(line);
  for (const Rule& rule : Rules().rules) RE2::GlobalReplace(&out, *rule.re, rule.rewrite);
  return out;
}

}  // namespace internal

std::string Redact(std::string_view line) {
  const Table& table = Rules();
  std::string out(line);
  RuleFilter::Mask may;
  table.filter->Potentials(out, may);
  for (std::size_t i = 0; i < table.rules.size(); ++i) {
    if (!may[i]) continue;
    // A replacement changes the text the later rules see; ask again.
    if (RE2::GlobalReplace(&out, *table.rules[i].re, table.rules[i].rewrite) > 0) {
      table.filter->Potentials(out, may);
    }
  }
  return out;
}

}  // namespace qv::diaglog
