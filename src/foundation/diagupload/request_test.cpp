#include "foundation/diagupload/request.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qv::diagupload {
namespace {

using namespace std::chrono_literals;

constexpr char kUUID[] = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

TEST(IsUUIDTest, AcceptsTheFourSpellings) {
  const struct {
    const char* name;
    std::string in;
    bool want;
  } kCases[] = {
      {"dashed", kUUID, true},
      {"dashed upper case", "3F2504E0-4F89-11D3-9A0C-0305E82C3301", true},
      {"any version and variant", "00000000-0000-0000-0000-000000000000", true},
      {"32 hex digits", "3f2504e04f8911d39a0c0305e82c3301", true},
      {"braced", std::string("{") + kUUID + "}", true},
      {"outer characters are not examined", std::string("/") + kUUID + "?", true},
      {"urn", std::string("urn:uuid:") + kUUID, true},
      {"urn in upper case", std::string("URN:UUID:") + kUUID, true},
      {"empty", "", false},
      {"dash misplaced", "3f2504e04-f89-11d3-9a0c-0305e82c3301", false},
      {"non-hex digit", "3f2504e0-4f89-11d3-9a0c-0305e82c330g", false},
      {"35 characters", std::string(kUUID).substr(1), false},
      {"37 characters", std::string(kUUID) + "0", false},
      {"31 hex digits", "3f2504e04f8911d39a0c0305e82c330", false},
      {"32 with a dash", "3f2504e0-f8911d39a0c0305e82c3301", false},
      {"braced inner broken", "{3f2504e0_4f89-11d3-9a0c-0305e82c3301}", false},
      {"other urn", std::string("urn:uuiX:") + kUUID, false},
      {"urn with 32 digits", "urn:uuid:3f2504e04f8911d39a0c0305e82c3301", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsUUID(c.in), c.want) << c.in;
  }
}

TEST(ValidTest, EachRuleAndItsBoundaries) {
  const WallTime now = WallTime{} + 1000h;
  const Request base{.session_id = kUUID,
                     .report_id = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
                     .upload_token = "t0k",
                     .expires_at = now + 1min,
                     .max_bytes = 1024,
                     .since_seconds = 60,
                     .trigger = "manual"};
  ASSERT_TRUE(Valid(base, now));
  const struct {
    const char* name;
    std::function<void(Request&)> change;
    bool want;
  } kCases[] = {
      {"auto trigger", [](Request& r) { r.trigger = "auto"; }, true},
      {"other trigger", [](Request& r) { r.trigger = "Manual"; }, false},
      {"empty trigger", [](Request& r) { r.trigger = ""; }, false},
      {"bad session id", [](Request& r) { r.session_id = "s1"; }, false},
      {"bad report id", [](Request& r) { r.report_id = "../../x"; }, false},
      {"braced report id", [](Request& r) { r.report_id = std::string("{") + kUUID + "}"; }, true},
      {"empty token", [](Request& r) { r.upload_token = ""; }, false},
      {"blank token", [](Request& r) { r.upload_token = " \t\r\n"; }, false},
      {"unicode blank token", [](Request& r) { r.upload_token = "\u3000\u00a0"; }, false},
      {"token with blanks around", [](Request& r) { r.upload_token = " t "; }, true},
      {"token of one invalid byte", [](Request& r) { r.upload_token = "\xff"; }, true},
      {"zero expiry", [](Request& r) { r.expires_at = WallTime{}; }, false},
      {"expires now", [now](Request& r) { r.expires_at = now; }, false},
      {"expired", [now](Request& r) { r.expires_at = now - 1s; }, false},
      {"expires in a nanosecond", [now](Request& r) { r.expires_at = now + 1ns; }, true},
      {"max bytes at the cap", [](Request& r) { r.max_bytes = 67108864; }, true},
      {"max bytes over the cap", [](Request& r) { r.max_bytes = 67108865; }, false},
      {"max bytes zero", [](Request& r) { r.max_bytes = 0; }, false},
      {"max bytes negative", [](Request& r) { r.max_bytes = -1; }, false},
      {"since at the cap", [](Request& r) { r.since_seconds = 86400; }, true},
      {"since over the cap", [](Request& r) { r.since_seconds = 86401; }, false},
      {"since zero", [](Request& r) { r.since_seconds = 0; }, false},
      {"since negative", [](Request& r) { r.since_seconds = -60; }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Request r = base;
    c.change(r);
    EXPECT_EQ(Valid(r, now), c.want);
  }
}

TEST(ReportURLTest, EscapesTheIdAsOnePathSegment) {
  const struct {
    const char* name;
    std::string id;
    std::string want;
  } kCases[] = {
      {"dashed", kUUID, std::string("https://h/api/diagnostics/reports/") + kUUID + "/host"},
      {"braced", std::string("{") + kUUID + "}",
       std::string("https://h/api/diagnostics/reports/%7B") + kUUID + "%7D/host"},
      {"urn keeps its colons", std::string("urn:uuid:") + kUUID,
       std::string("https://h/api/diagnostics/reports/urn:uuid:") + kUUID + "/host"},
      {"separators escaped", std::string("/") + kUUID + "?",
       std::string("https://h/api/diagnostics/reports/%2F") + kUUID + "%3F/host"},
      {"controls and high bytes escaped", std::string("\n") + kUUID + "\xe9",
       std::string("https://h/api/diagnostics/reports/%0A") + kUUID + "%E9/host"},
      {"path-safe punctuation kept", "a$&+=@~._-b;,# %",
       "https://h/api/diagnostics/reports/a$&+=@~._-b%3B%2C%23%20%25/host"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReportURL("https://h", c.id), c.want);
  }
}

}  // namespace
}  // namespace qv::diagupload
