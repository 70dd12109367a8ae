#include "hostui/enroll_page.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::hostui {
namespace {

int Count(const std::string& s, std::string_view part) {
  int n = 0;
  for (auto at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

TEST(EnrollPageTest, EachResultHasItsTextsIconAndCloseLine) {
  const struct {
    const char* name;
    std::string lang;
    enroll::PageResult result;
    std::string lang_attr, card, title, close, icon;
  } kCases[] = {
      {"done", "en", enroll::PageResult::kDone, "en", "card done", "Almost done",
       "You can close this tab.", "M14 25.5l7 7 13-15"},
      {"cancelled", "en", enroll::PageResult::kCancelled, "en", "card cancelled",
       "Linking cancelled", "", "M17 17l14 14M31 17L17 31"},
      {"refused", "de", enroll::PageResult::kRefused, "de", "card refused", "", "", "M35 11v8h-8"},
      {"unknown value is done", "en", static_cast<enroll::PageResult>(7), "en", "card done",
       "Almost done", "You can close this tab.", "M14 25.5l7 7 13-15"},
      {"language outside the catalogue", "fr", enroll::PageResult::kRefused, "ru", "card refused",
       "This link has expired", "You can close this tab.", "M35 11v8h-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string page = RenderEnrollPage(c.lang, c.result);
    EXPECT_TRUE(page.starts_with("<!doctype html><html lang=\"" + c.lang_attr + "\"><head>"));
    EXPECT_NE(page.find("<section class=\"" + c.card + "\" role=\"status\">"), std::string::npos);
    if (!c.title.empty()) {
      EXPECT_NE(page.find("<h1>" + c.title + "</h1>"), std::string::npos);
    }
    EXPECT_NE(page.find(c.icon), std::string::npos);
    const bool closes = c.result != enroll::PageResult::kCancelled;
    EXPECT_EQ(Count(page, "<p class=\"sub\">"), closes ? 1 : 0);
    if (!c.close.empty()) {
      EXPECT_NE(page.find(c.close), std::string::npos);
    }
    EXPECT_NE(page.find("<meta name=\"referrer\" content=\"no-referrer\">"), std::string::npos);
    EXPECT_NE(page.find("content=\"default-src &#39;none&#39;; style-src &#39;unsafe-inline&#39;; "
                        "img-src data:; form-action &#39;none&#39;; base-uri &#39;none&#39;\""),
              std::string::npos);
    // Nothing that could run or fetch.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("href="), std::string::npos);
    EXPECT_EQ(page.find("src="), std::string::npos);
    EXPECT_EQ(Count(page, "width=\"151\" height=\"30\" viewBox=\"0 0 254.153 50.5\""), 2);
    EXPECT_NE(page.find("--accent:#FF8A00;--on-accent:#0B0B0C"), std::string::npos);
  }
}

TEST(EnrollPageTest, OutsideTextsAreEscaped) {
  const std::string page = EnrollPageHTML(
      "en\"><script>", [](std::string_view key) { return std::string(key) + " <b>&'\""; },
      enroll::PageResult::kDone);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("<h1>host.account.pageDoneTitle &lt;b&gt;&amp;&#39;&#34;</h1>"),
            std::string::npos);
  EXPECT_NE(page.find("lang=\"en&#34;&gt;&lt;script&gt;\""), std::string::npos);
}

TEST(EnrollPageTest, ColoursMustBeSixHexDigits) {
  EXPECT_EQ(EnrollPageColor("#FF8A00", "#0B0B0C"), "#FF8A00");
  EXPECT_EQ(EnrollPageColor("#ff8a0", "#0B0B0C"), "#0B0B0C");
  EXPECT_EQ(EnrollPageColor("red;}", "#FFFFFF"), "#FFFFFF");
  EXPECT_EQ(EnrollPageColor("#GG0000", "#FFFFFF"), "#FFFFFF");
}

}  // namespace
}  // namespace qv::hostui
