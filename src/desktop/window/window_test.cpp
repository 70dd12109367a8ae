#include "desktop/window/window.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::desktop {
namespace {

// The hash of "body{margin:0}" as a browser computes it for the policy.
constexpr const char* kMarginHash = "'sha256-IAdwN3biDCQ3brrgp1m8kBEsPQYyqfREKOEfeoREopc='";

TEST(ContentSecurityPolicy, AdmitsOnlyTheDocumentsOwnInlineStyles) {
  const struct {
    const char* name;
    std::string mime;
    std::string body;
    std::string style_src;
  } cases[] = {
      {"html with one style", "text/html", "<head><style>body{margin:0}</style></head>",
       std::string("style-src 'self' ") + kMarginHash + ";"},
      {"html with charset", "text/html; charset=utf-8", "<style>body{margin:0}</style>",
       std::string("style-src 'self' ") + kMarginHash + ";"},
      {"html without style", "text/html", "<p>no style</p>", "style-src 'self';"},
      {"unterminated style", "text/html", "<style>body{margin:0}", "style-src 'self';"},
      {"a script is no document", "text/javascript", "'<style>body{margin:0}</style>'",
       "style-src 'self';"},
  };
  for (const auto& c : cases) {
    const std::string policy = ContentSecurityPolicyFor(c.mime, c.body);
    EXPECT_NE(policy.find(c.style_src), std::string::npos) << c.name << ": " << policy;
    // Everything else stays as strict as ever.
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << c.name;
    EXPECT_NE(policy.find("default-src 'none';"), std::string::npos) << c.name;
  }
}

TEST(ContentSecurityPolicy, HashesEachStyleElement) {
  const std::string policy = ContentSecurityPolicyFor(
      "text/html", "<style>body{margin:0}</style><style>body{margin:0}</style>");
  EXPECT_NE(policy.find(std::string("style-src 'self' ") + kMarginHash + " " + kMarginHash + ";"),
            std::string::npos)
      << policy;
}

}  // namespace
}  // namespace qv::desktop
