// A window-text catalog: texts by language and key, rendered with fallback
// along the languages L, "ru", "en", "$t(namespace:key)" references to other
// keys, "{{name}}" placeholders filled from brand variables and the caller's
// parameters, and plural forms chosen by the language's plural rules.
//
// The process has one catalog, built from the generated tables
// (Catalog::Builtin); tests build small ones of their own. A Catalog is
// immutable after construction, and every call builds its own variables,
// so any thread may use it at any time without locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/i18n/languages.h"

namespace qv::i18n {

// Named values for "{{name}}" placeholders.
using Params = std::map<std::string, std::string, std::less<>>;

// References nest at most this deep; below it a text is left as written.
inline constexpr int kMaxNestingDepth = 10;

class Catalog {
 public:
  using Texts = std::map<std::string, std::string, std::less<>>;
  using TextsByLanguage = std::map<std::string, Texts, std::less<>>;

  explicit Catalog(TextsByLanguage texts, std::vector<BrandRow> brand = BrandRows());

  // The process catalog: "en", "es" and "de" from the generated tables.
  static const Catalog& Builtin();

  const TextsByLanguage& texts() const { return texts_; }

  // True when there is a catalog for lang itself (not only its fallback).
  bool HasLanguage(std::string_view lang) const;

  // The text of key from the first catalog of the chain lang, "ru", "en"
  // that holds the key; nullopt when none does.
  std::optional<std::string_view> Lookup(std::string_view lang, std::string_view key) const;

  // productName, productShortName, companyName, siteName, productTagline,
  // appDisplayName and companyLegalName of lang's brand row (the "en" row
  // for a language without one).
  Params BrandVariables(std::string_view lang) const;

  // The rendered text of key, or key itself when no catalog of the chain
  // holds it (or holds it empty). Parameters override brand variables.
  std::string T(std::string_view lang, std::string_view key, const Params& params = {}) const;

  // The rendered plural form key + "_" + Plural(lang, count), else
  // key + "_other", else key itself; key when none exists. "count" is
  // the count in decimal and overrides a parameter of that name.
  std::string TN(std::string_view lang, std::string_view key, std::int64_t count,
                 const Params& params = {}) const;

  // A text rendered in `from` (without parameters other than the brand's)
  // rendered again in `to`; any other text comes back unchanged.
  std::string Retranslate(std::string_view from, std::string_view to, std::string_view text) const;

 private:
  Params Variables(std::string_view lang, const Params& params) const;
  std::string Render(std::string_view lang, std::string_view key, std::string_view text,
                     const Params& vars, int depth) const;

  TextsByLanguage texts_;
  std::vector<BrandRow> brand_;
};

}  // namespace qv::i18n
