#include "foundation/i18n/catalog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace qv::i18n {
namespace {

// A small catalog that exercises every path of the renderer: a language
// with its own texts ("de"), the "ru" step of the chain, and the English
// texts at the end of it.
class CatalogTest : public ::testing::Test {
 protected:
  CatalogTest()
      : catalog_({
            {"en",
             {
                 {"app.cancel", "Cancel"},
                 {"app.greet", "Hello {{name}}"},
                 {"app.title", "{{productName}} – {{productTagline}}"},
                 {"app.enOnly", "English only"},
                 {"app.fromRu", "English fallback"},
                 {"app.empty", "not reached"},
                 {"app.nested", "Press “$t(app:cancel)” now"},
                 {"app.local", "Press $t(cancel)"},
                 {"app.spaced", "Press $t(  app:cancel  )"},
                 {"app.missingRef", "See $t(app:nope) and $t( other:thing )."},
                 {"app.unterminated", "x $t(app:cancel"},
                 {"app.inner", "{{name}}!"},
                 {"app.outer", "[$t(app:inner)]"},
                 {"app.self", "a $t(app:self)"},
                 {"app.items_one", "{{count}} item"},
                 {"app.items_other", "{{count}} items"},
                 {"app.things_other", "{{count}} things"},
                 {"app.base", "{{count}} base"},
                 {"app.pluralRef_other", "{{count}} × $t(cancel)"},
                 {"cancel", "top-level cancel"},
                 {"solo", "$t(cancel)"},
             }},
            {"ru",
             {
                 {"app.fromRu", "русский"},
             }},
            {"de",
             {
                 {"app.cancel", "Abbrechen"},
                 {"app.greet", "Hallo {{name}}"},
                 {"app.title", "{{productName}} – {{productTagline}}"},
                 {"app.empty", ""},
                 {"app.deOnly", "Nur Deutsch"},
                 {"app.items_one", "{{count}} Stück"},
                 {"app.items_other", "{{count}} Stücke"},
             }},
        }) {}

  Catalog catalog_;
};

TEST_F(CatalogTest, LooksUpAlongTheLanguageChain) {
  const struct {
    const char* lang;
    const char* key;
    const char* want;
  } kCases[] = {
      {"de", "app.cancel", "Abbrechen"},
      {"de", "app.fromRu", "русский"},  // "ru" comes before "en"
      {"de", "app.enOnly", "English only"},
      {"fr", "app.cancel", "Cancel"},  // unknown language: the chain's end
      {"", "app.cancel", "Cancel"},
      {"DE", "app.cancel", "Cancel"},  // codes are exact
      {"en", "app.nope", "app.nope"},  // no catalog holds it: the key
      {"de", "", ""},
      {"de", "app.empty", "app.empty"},  // an empty text counts as missing
      {"en", "app.deOnly", "app.deOnly"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.key);
    EXPECT_EQ(catalog_.T(c.lang, c.key), c.want);
  }
}

TEST_F(CatalogTest, FillsPlaceholdersAndKeepsMalformedOnesAsWritten) {
  const struct {
    const char* name;
    const char* text;
    Params params;
    const char* want;
  } kCases[] = {
      {"plain", "Hi {{name}}.", {{"name", "Ann"}}, "Hi Ann."},
      {"blanks inside the braces", "Hi {{  name\t}}.", {{"name", "Ann"}}, "Hi Ann."},
      {"no value", "Hi {{who}}.", {{"name", "Ann"}}, "Hi {{who}}."},
      {"no value, blanks kept", "Hi {{ who }}.", {}, "Hi {{ who }}."},
      {"open braces alone", "a {{ b", {{"b", "x"}}, "a {{ b"},
      {"unterminated name", "{{name", {{"name", "Ann"}}, "{{name"},
      {"close braces alone", "a }} b", {}, "a }} b"},
      {"close before open", "}}{{name}}", {{"name", "Ann"}}, "}}Ann"},
      {"filled then unterminated", "{{name}} {{name", {{"name", "Ann"}}, "Ann {{name"},
      {"twice", "{{name}}{{name}}", {{"name", "Ann"}}, "AnnAnn"},
      {"empty name", "[{{}}]", {}, "[{{}}]"},
      {"triple braces", "{{{name}}}", {{"name", "Ann"}}, "{{{name}}}"},
      {"value not scanned again", "{{name}}", {{"name", "{{other}}"}, {"other", "X"}}, "{{other}}"},
      {"brand variable", "{{productName}}", {}, "Zelmiranth"},
      {"parameter beats brand", "{{productName}}", {{"productName", "Other"}}, "Other"},
      {"empty text of a parameter", "<{{name}}>", {{"name", ""}}, "<>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Catalog catalog({{"en", {{"k.text", c.text}}}});
    EXPECT_EQ(catalog.T("en", "k.text", c.params), c.want);
  }
}

TEST_F(CatalogTest, ExpandsReferences) {
  const struct {
    const char* lang;
    const char* key;
    const char* want;
  } kCases[] = {
      {"en", "app.nested", "Press “Cancel” now"},
      {"de", "app.nested", "Press “Abbrechen” now"},  // nested keys follow the chain of de
      {"en", "app.local", "Press Cancel"},            // without ":", the namespace of the key
      {"en", "app.spaced", "Press Cancel"},
      {"en", "app.missingRef", "See app:nope and other:thing."},
      {"en", "app.unterminated", "x $t(app:cancel"},
      {"en", "solo", "top-level cancel"},  // a key without "." has no namespace
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.key);
    EXPECT_EQ(catalog_.T(c.lang, c.key), c.want);
  }
  EXPECT_EQ(catalog_.T("en", "app.outer", {{"name", "Ann"}}), "[Ann!]");
}

TEST_F(CatalogTest, SelfReferenceStopsElevenLevelsDown) {
  std::string want;
  for (int level = 0; level <= kMaxNestingDepth; ++level) want += "a ";
  want += "a $t(app:self)";
  EXPECT_EQ(catalog_.T("en", "app.self"), want);
}

TEST_F(CatalogTest, TextBelowTheDepthLimitIsFilledByTheLevelAbove) {
  Catalog::Texts texts;
  for (int i = 0; i <= kMaxNestingDepth; ++i) {
    texts["k.level" + std::to_string(i)] = "$t(level" + std::to_string(i + 1) + ")";
  }
  texts["k.level" + std::to_string(kMaxNestingDepth + 1)] = "end {{name}} $t(after)";
  texts["k.after"] = "never shown";
  const Catalog catalog({{"en", texts}});
  EXPECT_EQ(catalog.T("en", "k.level0", {{"name", "Ann"}}), "end Ann $t(after)");
  EXPECT_EQ(catalog.T("en", "k.level1", {{"name", "Ann"}}), "end Ann never shown");
}

// Each level fills its own placeholders and the level above fills the
// assembled text again, so a value that names another variable inside a
// nested text is filled twice; at the top level it is not.
TEST_F(CatalogTest, NestedValuesAreFilledAgainByTheEnclosingLevel) {
  EXPECT_EQ(catalog_.T("en", "app.outer", {{"name", "{{productName}}"}}), "[Zelmiranth!]");
  EXPECT_EQ(catalog_.T("en", "app.greet", {{"name", "{{productName}}"}}), "Hello {{productName}}");
}

TEST_F(CatalogTest, PluralFormsByCount) {
  const struct {
    const char* lang;
    const char* key;
    std::int64_t count;
    const char* want;
  } kCases[] = {
      {"en", "app.items", 1, "1 item"},
      {"en", "app.items", -1, "-1 item"},  // the absolute value decides
      {"en", "app.items", 0, "0 items"},
      {"en", "app.items", 2, "2 items"},
      {"de", "app.items", 1, "1 Stück"},
      {"es", "app.items", 1, "1 item"},   // es rules, English texts
      {"fr", "app.items", 1, "1 items"},  // no rules for fr: "other"
      {"ru", "app.items", 1, "1 items"},
      {"en", "app.things", 1, "1 things"},  // no "_one": "_other"
      {"en", "app.base", 1, "1 base"},      // no forms at all: the key itself
      {"en", "app.nope", 1, "app.nope"},
      {"en", "app.items", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808 items"},
      {"en", "app.pluralRef", 3, "3 × Cancel"},  // references resolve from the base key
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.key + " " + std::to_string(c.count));
    EXPECT_EQ(catalog_.TN(c.lang, c.key, c.count), c.want);
  }
}

TEST_F(CatalogTest, PluralCountWinsOverAParameterNamedCount) {
  EXPECT_EQ(catalog_.TN("en", "app.items", 2, {{"count", "many"}}), "2 items");
  EXPECT_EQ(catalog_.TN("en", "app.items", 1, {{"name", "x"}}), "1 item");
}

TEST_F(CatalogTest, BrandVariablesFollowTheLanguage) {
  EXPECT_EQ(catalog_.T("en", "app.title"), "Zelmiranth – Secure remote support");
  EXPECT_EQ(catalog_.T("de", "app.title"), "Zelmiranth – Sichere Fernwartung");
  EXPECT_EQ(catalog_.T("fr", "app.title"), "Zelmiranth – Secure remote support");

  const Params es = catalog_.BrandVariables("es");
  EXPECT_EQ(es.at("productTagline"), "Asistencia remota segura");
  for (const char* name :
       {"productName", "productShortName", "companyName", "siteName", "appDisplayName"}) {
    EXPECT_EQ(es.at(name), "Zelmiranth") << name;
  }
  EXPECT_EQ(es.at("companyLegalName"), catalog_.BrandVariables("xx").at("companyLegalName"));

  const Catalog custom({{"en", {{"k.t", "{{productTagline}}"}}}},
                       {{"en", "English line", "App", "Legal"}, {"es", "Línea", "App", "Legal"}});
  EXPECT_EQ(custom.T("es", "k.t"), "Línea");
  EXPECT_EQ(custom.T("de", "k.t"), "English line");  // no row: the "en" row
}

TEST_F(CatalogTest, RetranslatesRenderedTexts) {
  const struct {
    const char* name;
    const char* from;
    const char* to;
    std::string text;
    std::string want;
  } kCases[] = {
      {"raw text", "en", "de", "Cancel", "Abbrechen"},
      {"rendered with brand", "en", "de", "Zelmiranth – Secure remote support",
       "Zelmiranth – Sichere Fernwartung"},
      {"rendered with references", "en", "de", "Press “Cancel” now", "Press “Abbrechen” now"},
      {"back again", "de", "en", "Abbrechen", "Cancel"},
      {"to a language without texts", "de", "fr", "Abbrechen", "Cancel"},
      {"same language", "en", "en", "Cancel", "Cancel"},
      {"empty text", "en", "de", "", ""},
      {"source without a catalog", "fr", "de", "Cancel", "Cancel"},
      {"ru has a catalog here", "ru", "de", "русский", "русский"},
      {"filled with a caller parameter", "en", "de", "Hello Ann", "Hello Ann"},
      {"unknown text", "en", "de", "Something else", "Something else"},
      {"key missing along the target chain", "de", "es", "Nur Deutsch", "Nur Deutsch"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(catalog_.Retranslate(c.from, c.to, c.text), c.want);
  }
}

}  // namespace
}  // namespace qv::i18n
