#include "hostui/consent_texts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::hostui {
namespace {

using namespace std::chrono_literals;

signaling::ConsentIdentity Identity(bool verified, std::optional<std::int64_t> age,
                                    std::string country, std::string plan = "", bool paid = false,
                                    std::string name = "") {
  signaling::ConsentIdentity id;
  id.verified = verified;
  id.account_age_days = age;
  id.country = std::move(country);
  id.plan = std::move(plan);
  id.plan_paid = paid;
  id.name = std::move(name);
  return id;
}

TEST(ConsentTextsTest, ApproveLabelCountsStartedSeconds) {
  const struct {
    const char* lang;
    std::chrono::nanoseconds wait;
    std::string want;
    bool enabled;
  } kCases[] = {
      {"en", 0ns, "Allow", true},      {"en", -1s, "Allow", true},
      {"en", 1ns, "Allow (1)", false}, {"en", 2100ms, "Allow (3)", false},
      {"en", 3s, "Allow (3)", false},  {"es", 1500ms, "Permitir (2)", false},
      {"de", 0ns, "Erlauben", true},   {"de", 2s, "Erlauben (2)", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.wait.count()));
    auto [label, enabled] = ConsentApproveLabel(c.lang, c.wait);
    EXPECT_EQ(label, c.want);
    EXPECT_EQ(enabled, c.enabled);
  }
}

TEST(ConsentTextsTest, IdentityLines) {
  signaling::ConsentRequest r;
  EXPECT_TRUE(ConsentIdentityLines("en", &r).empty());
  EXPECT_TRUE(ConsentIdentityLines("en", nullptr).empty());

  const struct {
    const char* lang;
    signaling::ConsentIdentity id;
    std::vector<std::string> want;
  } kCases[] = {
      {"en",
       Identity(false, 0, "", "free"),
       {"E-mail not verified \u00b7 Account created today", "Country unknown \u00b7 Free plan"}},
      {"en",
       Identity(true, 12, "DE", "pro", true),
       {"E-mail verified \u00b7 Account is 12 days old", "Country: DE \u00b7 Paid plan"}},
      {"es",
       Identity(true, 1, "ES"),
       {"Correo electrónico verificado \u00b7 La cuenta tiene 1 día", "País: ES"}},
      {"de",
       Identity(false, std::nullopt, "", "pro"),
       {"E-Mail nicht bestätigt \u00b7 Kontoalter unbekannt", "Land unbekannt"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want[0]);
    r.identity = c.id;
    EXPECT_EQ(ConsentIdentityLines(c.lang, &r), c.want);
  }
}

TEST(ConsentTextsTest, OperatorLines) {
  signaling::ConsentRequest r;
  r.admin_email = "tech@example.com";
  r.identity = Identity(true, std::nullopt, "", "", false, "Alex Tech");
  EXPECT_EQ(ConsentOperatorLines("en", &r),
            std::make_pair(std::string("tech@example.com"),
                           std::string("Name entered by the technician: Alex Tech")));
  // An address that is not well formed hides the name as well.
  r.admin_email = "not an address";
  EXPECT_EQ(ConsentOperatorLines("de", &r),
            std::make_pair(std::string("Unbekannter Techniker"), std::string()));
  r.admin_email = "tech@example.com";
  r.identity->verified = false;
  EXPECT_EQ(ConsentOperatorLines("es", &r).second, "");
  EXPECT_EQ(ConsentOperatorLines("es", nullptr).first, "Técnico desconocido");
  EXPECT_EQ(FraudConsentOperator("en", signaling::ConsentRequest{}), "Unknown technician");
}

}  // namespace
}  // namespace qv::hostui
