// The languages the window offers, with their plural rules, and the brand
// settings that fill the brand placeholders of the window texts. Both tables
// are fixed when the program is built; the functions hand out copies and are
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/i18n/plural.h"

namespace qv::i18n {

// One row of the language list.
struct Language {
  std::string code;
  std::string native_name;
  std::string english_name;
  std::vector<PluralRule> plural;

  friend bool operator==(const Language&, const Language&) = default;
};

// The language list, in the order the window offers it: "en", "es", "de".
// Every call returns a fresh copy.
std::vector<Language> Languages();

// The plural category of count in `lang`: "other" for a language without a
// row (such as "ru", which is in every lookup chain but has no texts).
std::string_view Plural(std::string_view lang, std::int64_t count);

// The brand settings of one language.
struct BrandRow {
  std::string code;
  std::string tagline;
  std::string display_name;
  std::string legal_name;
};

// The brand table: one row per language of the list.
const std::vector<BrandRow>& BrandRows();

// The product's names as they appear in texts.
inline constexpr std::string_view kProductName = "Zelmiranth";

}  // namespace qv::i18n
