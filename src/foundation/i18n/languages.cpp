#include "foundation/i18n/languages.h"

namespace qv::i18n {
namespace {

const std::vector<Language>& LanguageTable() {
  static const std::vector<Language>* const table = new std::vector<Language>{
      {"en", "English", "English", {{"one", "i = 1 and v = 0"}}},
      {"es", "Español", "Spanish", {{"one", "n = 1"}}},
      {"de", "Deutsch", "German", {{"one", "i = 1 and v = 0"}}},
  };
  return *table;
}

}  // namespace

std::vector<Language> Languages() { return LanguageTable(); }

std::string_view Plural(std::string_view lang, std::int64_t count) {
  for (const Language& language : LanguageTable()) {
    if (language.code == lang) return PluralCategory(language.plural, count);
  }
  return "other";
}

const std::vector<BrandRow>& BrandRows() {
  // Brand settings: the taglines follow the window's subtitle in each
  // language; the legal name is the same everywhere.
  static const std::vector<BrandRow>* const rows = new std::vector<BrandRow>{
      {"en", "Secure remote support", std::string(kProductName), "Zelmiranth Ltd."},
      {"es", "Asistencia remota segura", std::string(kProductName), "Zelmiranth Ltd."},
      {"de", "Sichere Fernwartung", std::string(kProductName), "Zelmiranth Ltd."},
  };
  return *rows;
}

}  // namespace qv::i18n
