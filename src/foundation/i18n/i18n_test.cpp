#include "foundation/i18n/i18n.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/i18n/catalog_tables.h"
#include "foundation/i18n/text_util.h"

namespace qv::i18n {
namespace {

const Catalog::Texts& English() { return Catalog::Builtin().texts().at("en"); }

std::set<std::string> PlaceholderNames(std::string_view text) {
  std::set<std::string> names;
  ScanMarkers(
      text, kPlaceholderOpen, kPlaceholderClose, [](std::string_view) {},
      [&](std::string_view name, std::string_view) { names.emplace(name); });
  return names;
}

bool HasReference(std::string_view text) { return text.find(kReferenceOpen) != text.npos; }

const std::set<std::string> kBrandNames = {"productName", "productShortName", "companyName",
                                           "productTagline"};

// ---- The compiled tables and their sources ----

TEST(BuiltinTablesTest, KeysSortedUniqueAndInEveryLanguage) {
  const auto keys = internal::CatalogKeys();
  EXPECT_EQ(keys.size(), 420u);
  EXPECT_TRUE(std::adjacent_find(keys.begin(), keys.end(),
                                 [](auto a, auto b) { return !(a < b); }) == keys.end());
  const auto languages = internal::CatalogLanguages();
  ASSERT_EQ(languages.size(), 3u);
  EXPECT_EQ(languages[0].code, "en");
  EXPECT_EQ(languages[1].code, "es");
  EXPECT_EQ(languages[2].code, "de");
  for (const auto& language : languages) {
    SCOPED_TRACE(language.code);
    ASSERT_EQ(language.texts.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_TRUE(keys[i].starts_with("host.")) << keys[i];
      EXPECT_FALSE(language.texts[i].empty()) << keys[i];
    }
  }
}

TEST(BuiltinTablesTest, MatchTheJsonSourcesByteForByte) {
  for (const auto& language : internal::CatalogLanguages()) {
    SCOPED_TRACE(language.code);
    const std::string path =
        std::string(QV_I18N_CATALOG_DIR) + "/" + std::string(language.code) + ".json";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const nlohmann::json doc = nlohmann::json::parse(data, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << path;
    const auto keys = internal::CatalogKeys();
    ASSERT_EQ(doc.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string key(keys[i]);
      ASSERT_TRUE(doc.contains(key)) << key;
      EXPECT_EQ(doc.at(key).get<std::string>(), language.texts[i]) << key;
    }
  }
}

// The catalog's declared shape: 14 English texts refer to other keys, the
// placeholders in use are exactly these 41 names, and the plural keys come
// in pairs.
TEST(BuiltinTablesTest, ReferencesPlaceholdersAndPluralKeysAsDeclared) {
  int with_references = 0;
  std::set<std::string> names;
  std::set<std::string> plural_keys;
  for (const auto& [key, text] : English()) {
    if (HasReference(text)) ++with_references;
    for (const std::string& name : PlaceholderNames(text)) names.insert(name);
    if (key.ends_with("_one") || key.ends_with("_other")) plural_keys.insert(key);
  }
  EXPECT_EQ(with_references, 14);
  std::set<std::string> want;
  std::istringstream in(
      "account action admin build by clock code companyName connected count country date day "
      "device end error firm folder granted hours how installed key minutes month n name new "
      "owner path percent permissions productName productShortName productTagline remaining "
      "seconds start text time version");
  for (std::string name; in >> name;) want.insert(name);
  ASSERT_EQ(want.size(), 41u);
  EXPECT_EQ(names, want);
  EXPECT_EQ(plural_keys,
            (std::set<std::string>{"host.consent.accountAge_one", "host.consent.accountAge_other",
                                   "host.preApproval.durationHours_one",
                                   "host.preApproval.durationHours_other"}));
}

// With a value for each of its placeholders, every key renders to a text
// with no marker left over in every language: every reference resolved.
TEST(BuiltinTablesTest, EveryKeyRendersCompletely) {
  for (const auto& [lang, by_key] : Catalog::Builtin().texts()) {
    for (const auto& [key, text] : by_key) {
      Params params;
      for (const std::string& name : PlaceholderNames(text)) params[name] = "<" + name + ">";
      const std::string got = T(lang, key, params);
      EXPECT_EQ(got.find("{{"), std::string::npos) << lang << " " << key << ": " << got;
      EXPECT_EQ(got.find("$t("), std::string::npos) << lang << " " << key << ": " << got;
      EXPECT_NE(got, key) << lang;
    }
  }
}

// ---- Behaviour of the process catalog ----

TEST(BuiltinCatalogTest, UnknownLanguageGetsEnglishAndMissingKeyComesBack) {
  EXPECT_EQ(T("fr", "host.access.cancel"), "Cancel");
  EXPECT_EQ(T("es", "host.access.cancel"), "Cancelar");
  EXPECT_EQ(T("de", "host.access.cancel"), "Abbrechen");
  for (const char* lang : {"en", "es", "de", "ru", "fr", ""}) {
    SCOPED_TRACE(lang);
    EXPECT_EQ(T(lang, "host.no.such.key"), "host.no.such.key");
    EXPECT_EQ(TN(lang, "host.no.such.key", 3), "host.no.such.key");
    EXPECT_EQ(T(lang, "hostmsg.peer.busy"), "hostmsg.peer.busy");
  }
}

TEST(BuiltinCatalogTest, PluralKeysChooseByCount) {
  const struct {
    const char* lang;
    const char* key;
    std::int64_t count;
    const char* want;
  } kCases[] = {
      {"en", "host.preApproval.durationHours", 1, "1 hour"},
      {"en", "host.preApproval.durationHours", -1, "-1 hour"},
      {"en", "host.preApproval.durationHours", 0, "0 hours"},
      {"en", "host.preApproval.durationHours", 2, "2 hours"},
      {"es", "host.preApproval.durationHours", 1, "1 hora"},
      {"es", "host.preApproval.durationHours", 8, "8 horas"},
      {"de", "host.preApproval.durationHours", 1, "1 Stunde"},
      {"de", "host.preApproval.durationHours", 4, "4 Stunden"},
      {"fr", "host.consent.accountAge", 1, "Account is 1 days old"},
      {"en", "host.consent.accountAge", 1, "Account is 1 day old"},
      {"de", "host.consent.accountAge", 30, "Konto ist 30 Tage alt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.count));
    EXPECT_EQ(TN(c.lang, c.key, c.count), c.want);
  }
  EXPECT_EQ(TN("en", "host.preApproval.durationHours", 2, {{"count", "99"}}), "2 hours");
}

TEST(BuiltinCatalogTest, ReferencesAndPlaceholdersInShippedTexts) {
  EXPECT_EQ(T("en", "host.consent.approveWait", {{"seconds", "5"}}), "Allow (5)");
  EXPECT_EQ(T("es", "host.consent.approveWait", {{"seconds", "5"}}), "Permitir (5)");
  EXPECT_EQ(T("de", "host.consent.approveWait", {{"seconds", "5"}}), "Erlauben (5)");
  EXPECT_EQ(T("de", "host.access.block.manageOpen"),
            "Das Fenster „Zugriff auf diesen Computer“ ist geöffnet.");
  EXPECT_EQ(T("en", "host.app.title"), "Zelmiranth – Secure remote support");
  EXPECT_EQ(T("en", "host.file.folderDefault"), "Downloads › Zelmiranth");
  EXPECT_EQ(T("es", "host.access.join.confirmH1", {{"firm", "ACME"}}), "¿Unir este equipo a ACME?");
  EXPECT_EQ(T("en", "host.access.join.confirmH1", {{" firm ", "ACME"}}),
            "Join this computer to {{firm}}?");  // parameter names are exact
  EXPECT_EQ(T("en", "host.file.progress",
              {{"action", T("en", "host.file.receiving")}, {"name", "a.pdf"}, {"percent", "40"}}),
            "Receiving a.pdf (40%)");
}

TEST(BuiltinCatalogTest, RetranslatesEveryParameterFreeText) {
  const auto languages = Languages();
  int checked = 0;
  for (const auto& [key, text] : English()) {
    bool only_brand = true;
    for (const auto& language : languages) {
      for (const std::string& name :
           PlaceholderNames(Catalog::Builtin().texts().at(language.code).at(key))) {
        if (!kBrandNames.contains(name)) only_brand = false;
      }
    }
    if (!only_brand) continue;
    for (const auto& from : languages) {
      for (const auto& to : languages) {
        SCOPED_TRACE(key + " " + from.code + "→" + to.code);
        EXPECT_EQ(Retranslate(from.code, to.code, T(from.code, key)), T(to.code, key));
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 9 * 200);
  EXPECT_EQ(Retranslate("en", "de", T("en", "host.status.connected")), "Verbunden");
  EXPECT_EQ(Retranslate("de", "de", "Verbunden"), "Verbunden");
  const std::string filled = T("en", "host.operator.named", {{"name", "Ann"}});
  EXPECT_EQ(Retranslate("en", "de", filled), filled);
  EXPECT_EQ(Retranslate("ru", "de", "Connected"), "Connected");
}

TEST(BuiltinCatalogTest, SafeFromManyThreadsAtOnce) {
  std::vector<std::string> keys;
  for (const auto& [key, text] : English()) keys.push_back(key);
  auto render_all = [&](const std::string& lang) {
    std::string out;
    for (const std::string& key : keys) {
      out += T(lang, key, {{"name", "N"}});
      out += TN(lang, "host.consent.accountAge", static_cast<std::int64_t>(key.size()));
    }
    out += Retranslate(lang, "en", T(lang, "host.status.waiting"));
    return out;
  };
  const std::vector<std::string> langs = {"en", "es", "de", "fr"};
  std::vector<std::string> want;
  for (const auto& lang : langs) want.push_back(render_all(lang));

  std::vector<std::string> got(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = render_all(langs[i % langs.size()]); });
    }
  }
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i % langs.size()]) << i;
}

}  // namespace
}  // namespace qv::i18n
