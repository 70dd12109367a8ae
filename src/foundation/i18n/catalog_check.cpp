#include "foundation/i18n/catalog_check.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/format.h"
#include "foundation/i18n/languages.h"
#include "foundation/i18n/text_util.h"

namespace qv::i18n {
namespace {

using TextsByLanguage = Catalog::TextsByLanguage;

constexpr std::string_view kKeyPrefix = "host.";
constexpr std::array<std::string_view, 6> kPluralSuffixes = {"_zero", "_one",  "_two",
                                                             "_few",  "_many", "_other"};

struct QuoteStyle {
  std::string_view code;
  std::string_view open;
  std::string_view close;
};
constexpr std::array<QuoteStyle, 3> kQuoteStyles = {{
    {"en", "“", "”"},
    {"es", "«", "»"},
    {"de", "„", "“"},
}};
constexpr std::array<std::string_view, 6> kQuoteMarks = {"“", "”", "„", "«", "»", "\""};

class Checker {
 public:
  explicit Checker(const TextsByLanguage& texts) : texts_(texts) {
    for (const auto& [lang, by_key] : texts_) {
      for (const auto& [key, text] : by_key) all_keys_.insert(key);
    }
    reference_lang_ = texts_.contains("en") ? "en" : (texts_.empty() ? "" : texts_.begin()->first);
  }

  std::vector<std::string> Run() {
    CheckLanguages();
    CheckKeySets();
    for (const auto& [lang, by_key] : texts_) {
      for (const auto& [key, text] : by_key) CheckText(lang, key, text);
    }
    CheckMarkersAgree();
    CheckReferencesResolve();
    CheckNeutralKeys();
    CheckEqualTexts();
    CheckPluralForms();
    return std::move(problems_);
  }

 private:
  struct Markers {
    std::set<std::string> placeholders;
    std::multiset<std::string> references;
  };

  void Problem(std::string text) { problems_.push_back(std::move(text)); }

  void CheckLanguages() {
    for (const Language& language : Languages()) {
      if (!texts_.contains(language.code)) {
        Problem(Sprintf("%s: the language list offers it, but there are no texts", language.code));
      }
    }
  }

  void CheckKeySets() {
    for (const std::string& key : all_keys_) {
      if (!key.starts_with(kKeyPrefix)) {
        Problem(Sprintf("%s: key does not begin with %q", key, kKeyPrefix));
      }
      for (const auto& [lang, by_key] : texts_) {
        if (!by_key.contains(key)) Problem(Sprintf("%s: %s: missing", lang, key));
      }
    }
  }

  void CheckText(const std::string& lang, const std::string& key, const std::string& text) {
    const std::string where = lang + ": " + key + ": ";
    if (text.empty()) {
      Problem(where + "empty text");
      return;
    }
    if (TrimBlanks(text).size() != text.size()) Problem(where + "white space at an end");
    for (unsigned char c : text) {
      if (c < 0x20 || c == 0x7f) {
        Problem(where + "control character");
        break;
      }
    }
    if (text.find("  ") != std::string::npos) Problem(where + "two blanks in a row");
    if (text.find("..") != std::string::npos) Problem(where + "dots in a row; write …");
    if (text.find(" - ") != std::string::npos) Problem(where + "hyphen between words; write –");
    CheckQuotes(lang, where, text);

    Markers& markers = markers_[lang][key];
    std::string outside;  // text with every complete marker cut out
    auto keep = [&](std::string_view piece) { outside += piece; };
    if (!ScanMarkers(text, kPlaceholderOpen, kPlaceholderClose, keep,
                     [&](std::string_view name, std::string_view whole) {
                       if (!IsPlaceholderName(name)) {
                         Problem(where + Sprintf("malformed placeholder %q", whole));
                       }
                       markers.placeholders.emplace(name);
                     })) {
      Problem(where + "\"{{\" without \"}}\"");
    }
    if (outside.find(kPlaceholderClose) != std::string::npos) {
      Problem(where + "\"}}\" without \"{{\"");
    }
    if (!ScanMarkers(
            text, kReferenceOpen, kReferenceClose, [](std::string_view) {},
            [&](std::string_view reference, std::string_view) {
              markers.references.emplace(reference);
            })) {
      Problem(where + "\"$t(\" without \")\"");
    }
  }

  static bool IsPlaceholderName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
      const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!word) return false;
    }
    return true;
  }

  void CheckQuotes(const std::string& lang, const std::string& where, std::string_view text) {
    const QuoteStyle* style = nullptr;
    for (const QuoteStyle& candidate : kQuoteStyles) {
      if (candidate.code == lang) style = &candidate;
    }
    bool open = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const std::string_view rest = text.substr(i);
      if (style != nullptr && rest.starts_with(style->open) && !open) {
        open = true;
        i += style->open.size() - 1;
      } else if (style != nullptr && rest.starts_with(style->close) && open) {
        open = false;
        i += style->close.size() - 1;
      } else {
        for (std::string_view mark : kQuoteMarks) {
          if (!rest.starts_with(mark)) continue;
          if (style != nullptr) {
            Problem(where + Sprintf("quotation mark %s out of place; %s quotes with %s…%s", mark,
                                    lang, style->open, style->close));
          } else if (mark == "\"") {
            Problem(where + "straight quotation mark");
          }
          i += mark.size() - 1;
          break;
        }
      }
    }
    if (open) Problem(where + Sprintf("quotation opened with %s is not closed", style->open));
  }

  void CheckMarkersAgree() {
    const auto reference = markers_.find(reference_lang_);
    if (reference == markers_.end()) return;
    for (const auto& [lang, by_key] : markers_) {
      if (lang == reference_lang_) continue;
      for (const auto& [key, markers] : by_key) {
        auto expected = reference->second.find(key);
        if (expected == reference->second.end()) continue;
        if (markers.placeholders != expected->second.placeholders) {
          Problem(Sprintf("%s: %s: placeholders %v differ from %s's %v", lang, key,
                          List(markers.placeholders), reference_lang_,
                          List(expected->second.placeholders)));
        }
        if (markers.references != expected->second.references) {
          Problem(Sprintf("%s: %s: references %v differ from %s's %v", lang, key,
                          List(markers.references), reference_lang_,
                          List(expected->second.references)));
        }
      }
    }
  }

  template <class Set>
  static std::vector<std::string> List(const Set& set) {
    return std::vector<std::string>(set.begin(), set.end());
  }

  void CheckReferencesResolve() {
    for (const auto& [lang, by_key] : markers_) {
      std::map<std::string, std::vector<std::string>> edges;
      for (const auto& [key, markers] : by_key) {
        for (const std::string& reference : markers.references) {
          const std::string target = ReferenceKey(key, reference);
          if (texts_.at(lang).contains(target)) {
            edges[key].push_back(target);
          } else {
            Problem(
                Sprintf("%s: %s: reference %q names no key (%s)", lang, key, reference, target));
          }
        }
      }
      FindCycles(lang, edges);
    }
  }

  void FindCycles(const std::string& lang,
                  const std::map<std::string, std::vector<std::string>>& edges) {
    enum class Mark { kNone, kActive, kDone };
    std::map<std::string, Mark> marks;
    std::vector<std::string> path;
    auto visit = [&](auto& self, const std::string& key) -> void {
      marks[key] = Mark::kActive;
      path.push_back(key);
      if (auto out = edges.find(key); out != edges.end()) {
        for (const std::string& next : out->second) {
          const Mark mark = marks[next];
          if (mark == Mark::kActive) {
            auto from = std::find(path.begin(), path.end(), next);
            std::string cycle;
            for (auto it = from; it != path.end(); ++it) cycle += *it + " → ";
            Problem(Sprintf("%s: references form a cycle: %s%s", lang, cycle, next));
          } else if (mark == Mark::kNone) {
            self(self, next);
          }
        }
      }
      path.pop_back();
      marks[key] = Mark::kDone;
    };
    for (const auto& [key, targets] : edges) {
      if (marks[key] == Mark::kNone) visit(visit, key);
    }
  }

  // The text of key in every language, or nothing when a language lacks it.
  std::optional<std::vector<std::string_view>> TextsOf(const std::string& key) const {
    std::vector<std::string_view> out;
    for (const auto& [lang, by_key] : texts_) {
      auto text = by_key.find(key);
      if (text == by_key.end()) return std::nullopt;
      out.push_back(text->second);
    }
    return out;
  }

  void CheckNeutralKeys() {
    if (texts_.size() < 2) return;
    std::set<std::string, std::less<>> neutral(kLanguageNeutralKeys.begin(),
                                               kLanguageNeutralKeys.end());
    for (const std::string& key : all_keys_) {
      const auto texts = TextsOf(key);
      if (!texts) continue;
      const bool same = std::all_of(texts->begin(), texts->end(),
                                    [&](std::string_view t) { return t == texts->front(); });
      if (same && !neutral.contains(key)) {
        Problem(Sprintf("%s: same text in every language; translate it", key));
      } else if (!same && neutral.contains(key)) {
        Problem(Sprintf("%s: must read the same in every language", key));
      }
    }
  }

  void CheckEqualTexts() {
    // Keys grouped by their texts in all languages together; within one
    // language, keys of different groups must not share a text.
    for (const auto& [lang, by_key] : texts_) {
      std::map<std::string_view, std::vector<std::string>> by_text;
      for (const auto& [key, text] : by_key) by_text[text].push_back(key);
      for (const auto& [text, keys] : by_text) {
        if (keys.size() < 2) continue;
        const auto first = TextsOf(keys.front());
        for (std::size_t i = 1; i < keys.size(); ++i) {
          const auto other = TextsOf(keys[i]);
          if (first && other && *first != *other) {
            Problem(Sprintf("%s: %s and %s share the text %q here but not in every language", lang,
                            keys.front(), keys[i], text));
          }
        }
      }
    }
  }

  void CheckPluralForms() {
    std::set<std::string> bases;
    for (const std::string& key : all_keys_) {
      for (std::string_view suffix : kPluralSuffixes) {
        if (key.size() > suffix.size() && key.ends_with(suffix)) {
          bases.insert(key.substr(0, key.size() - suffix.size()));
        }
      }
    }
    const std::vector<Language> languages = Languages();
    for (const auto& [lang, by_key] : texts_) {
      for (const std::string& base : bases) {
        std::set<std::string> needed = {"other"};
        for (const Language& language : languages) {
          if (language.code != lang) continue;
          for (const PluralRule& rule : language.plural) needed.insert(rule.category);
        }
        for (const std::string& category : needed) {
          const std::string form = base + "_" + category;
          if (!by_key.contains(form)) {
            Problem(Sprintf("%s: %s: plural form %s is missing", lang, base, form));
          }
        }
      }
    }
  }

  const TextsByLanguage& texts_;
  std::set<std::string> all_keys_;
  std::string reference_lang_;
  std::map<std::string, std::map<std::string, Markers>> markers_;
  std::vector<std::string> problems_;
};

}  // namespace

std::vector<std::string> CheckCatalog(const Catalog::TextsByLanguage& texts) {
  return Checker(texts).Run();
}

}  // namespace qv::i18n
