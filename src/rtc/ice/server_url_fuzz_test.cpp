// The server URL fuzz entry point, built into the ordinary tests and fed a
// table of nasty URLs; it aborts when a parsed URL is not what it claims.
#define QV_FUZZ_NO_ENTRY_POINT
#include "rtc/ice/server_url_fuzz.cc"

#include <gtest/gtest.h>

#include <string>

namespace qv::rtc::ice {
namespace {

TEST(ServerUrlFuzzTest, NastyUrlsPassTheEntryPoint) {
  using namespace std::string_literals;
  const std::string kCases[] = {
      "",
      ":",
      "stun:",
      "stun:[",
      "stun:[]",
      "stun:[::1]x",
      "stun:[::1]:",
      "turn:[::1]:0",
      "turn:[::1]:65536?transport=tcp",
      "turn:h:+1",
      "turn:h:-1",
      "turns:h?transport=udp",
      "stun:h?transport=udp",
      "turn:h?",
      "turn:a:b:c",
      "stun:[::ffff:192.0.2.1]:1",
      "stun:[::1\0evil.example]:3478"s,  // the literal must be the whole host
      "stun:host\0name"s,
      std::string(2049, 'a'),
      "turn:" + std::string(2043, 'h'),
  };
  for (const auto& url : kCases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(fuzz::FuzzServerUrl(reinterpret_cast<const uint8_t*>(url.data()), url.size()), 0);
  }
}

TEST(ServerUrlFuzzTest, AnIpv6LiteralWithATrailAfterANulIsRefused) {
  using namespace std::string_literals;
  EXPECT_FALSE(ParseServerUrl("stun:[::1\0evil.example]:3478"s).has_value());
  EXPECT_TRUE(ParseServerUrl("stun:[::1]:3478").has_value());
}

}  // namespace
}  // namespace qv::rtc::ice
