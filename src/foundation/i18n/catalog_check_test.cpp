#include "foundation/i18n/catalog_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qv::i18n {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The shipped catalog is the one translators edit: every rule must hold.
TEST(CatalogCheckTest, BuiltinCatalogKeepsEveryRule) {
  const std::vector<std::string> problems = CheckCatalog(Catalog::Builtin().texts());
  EXPECT_THAT(problems, IsEmpty()) << "first: " << (problems.empty() ? "" : problems.front());
}

// Each rule is shown to fire by breaking the shipped catalog in one place.
TEST(CatalogCheckTest, ReportsEachBrokenRule) {
  using Texts = Catalog::TextsByLanguage;
  const struct {
    const char* name;
    std::function<void(Texts&)> edit;
    const char* want;  // a substring of one reported problem
  } kCases[] = {
      {"language without texts", [](Texts& t) { t.erase("de"); },
       "de: the language list offers it"},
      {"key missing in one language", [](Texts& t) { t["es"].erase("host.tray.show"); },
       "es: host.tray.show: missing"},
      {"key outside the namespace",
       [](Texts& t) {
         for (auto& [lang, by_key] : t) by_key["other.key"] = "x" + lang;
       },
       "other.key: key does not begin with \"host.\""},
      {"empty text", [](Texts& t) { t["de"]["host.tray.show"] = ""; },
       "de: host.tray.show: empty text"},
      {"trailing blank", [](Texts& t) { t["de"]["host.tray.show"] += " "; },
       "de: host.tray.show: white space at an end"},
      {"line break", [](Texts& t) { t["es"]["host.tray.show"] = "Mostrar\nventana"; },
       "es: host.tray.show: control character"},
      {"double blank", [](Texts& t) { t["en"]["host.tray.show"] = "Show  window"; },
       "en: host.tray.show: two blanks in a row"},
      {"three dots", [](Texts& t) { t["en"]["host.update.inProgress"] = "Updating..."; },
       "en: host.update.inProgress: dots in a row"},
      {"hyphen as a dash", [](Texts& t) { t["en"]["host.tray.show"] = "Show - window"; },
       "hyphen between words"},
      {"straight quotes", [](Texts& t) { t["en"]["host.firm.quoted"] = "\"{{name}}\""; },
       "en: host.firm.quoted: quotation mark \" out of place"},
      {"English quotes in German", [](Texts& t) { t["de"]["host.firm.quoted"] = "“{{name}}”"; },
       "de: host.firm.quoted: quotation mark ” out of place"},
      {"unclosed quote", [](Texts& t) { t["es"]["host.firm.quoted"] = "«{{name}}"; },
       "es: host.firm.quoted: quotation opened with « is not closed"},
      {"placeholder renamed",
       [](Texts& t) { t["de"]["host.operator.named"] = "Techniker: {{nam}}"; },
       "de: host.operator.named: placeholders [nam] differ from en's [name]"},
      {"placeholder dropped", [](Texts& t) { t["es"]["host.operator.named"] = "Técnico"; },
       "es: host.operator.named: placeholders [] differ"},
      {"unterminated placeholder",
       [](Texts& t) { t["de"]["host.operator.named"] = "Techniker: {{name"; },
       "de: host.operator.named: \"{{\" without \"}}\""},
      {"stray closing braces",
       [](Texts& t) { t["de"]["host.operator.named"] = "Techniker: {{name}} }}"; },
       "de: host.operator.named: \"}}\" without \"{{\""},
      {"placeholder name not a word",
       [](Texts& t) { t["de"]["host.operator.named"] = "Techniker: {{na-me}}"; },
       "malformed placeholder \"{{na-me}}\""},
      {"reference dropped",
       [](Texts& t) { t["de"]["host.card.recoveryHint"] = "Beendet den Zugriff sofort."; },
       "de: host.card.recoveryHint: references [] differ from en's [host:action.endSession]"},
      {"reference to a missing key",
       [](Texts& t) {
         for (auto& [lang, by_key] : t) by_key["host.card.recoveryHint"] = "$t(host:nope) " + lang;
       },
       "en: host.card.recoveryHint: reference \"host:nope\" names no key (host.nope)"},
      {"unterminated reference",
       [](Texts& t) { t["es"]["host.card.recoveryHint"] = "«$t(host:action.endSession»"; },
       "es: host.card.recoveryHint: \"$t(\" without \")\""},
      {"reference cycle",
       [](Texts& t) {
         t["en"]["host.tray.show"] = "$t(host:tray.end)";
         t["en"]["host.tray.end"] = "$t(host:tray.show)";
       },
       "en: references form a cycle: host.tray.end → host.tray.show → host.tray.end"},
      {"self reference", [](Texts& t) { t["de"]["host.tray.show"] = "Fenster $t(host:tray.show)"; },
       "de: references form a cycle: host.tray.show → host.tray.show"},
      {"neutral key translated", [](Texts& t) { t["de"]["host.code.empty"] = "–"; },
       "host.code.empty: must read the same in every language"},
      {"untranslated text",
       [](Texts& t) {
         t["es"]["host.tray.show"] = t["en"]["host.tray.show"];
         t["de"]["host.tray.show"] = t["en"]["host.tray.show"];
       },
       "host.tray.show: same text in every language; translate it"},
      {"two meanings share one text",
       [](Texts& t) { t["es"]["host.action.reject"] = t["es"]["host.consent.deny"]; },
       "es: host.action.reject and host.consent.deny share the text \"Rechazar\""},
      {"plural form missing", [](Texts& t) { t["de"].erase("host.consent.accountAge_one"); },
       "de: host.consent.accountAge: plural form host.consent.accountAge_one is missing"},
      {"plural base without other",
       [](Texts& t) {
         for (auto& [lang, by_key] : t) by_key.erase("host.preApproval.durationHours_other");
       },
       "en: host.preApproval.durationHours: plural form host.preApproval.durationHours_other"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Texts texts = Catalog::Builtin().texts();
    c.edit(texts);
    EXPECT_THAT(CheckCatalog(texts), Contains(HasSubstr(c.want)));
  }
}

}  // namespace
}  // namespace qv::i18n
