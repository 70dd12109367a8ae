// The fuzz entry point under the normal build, with a table of nasty inputs.
#include "rtc/ice/remote_input_fuzz.cc"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::rtc::ice::fuzz {
namespace {

std::vector<uint8_t> As(uint8_t selector, const std::string& body) {
  std::vector<uint8_t> out(body.size() + 1);
  out[0] = selector;
  for (size_t i = 0; i < body.size(); ++i) out[i + 1] = static_cast<uint8_t>(body[i]);
  return out;
}

TEST(RemoteInputFuzzTest, NastyInputs) {
  const std::string max_fields =
      "candidate:" + std::string(32, 'f') +
      " 256 tcp 4294967295 ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255 "
      "65535 typ relay raddr ::ffff:1.2.3.4 rport 65535 tcptype so";
  std::vector<uint8_t> stun_len_overflow = {0x01, 0x01, 0xff, 0xfc, 0x21, 0x12, 0xA4, 0x42};
  stun_len_overflow.resize(20);
  const struct {
    const char* name;
    std::vector<uint8_t> input;
  } kCases[] = {
      {"empty", {}},
      {"selector only", {0}},
      {"nul bytes", As(0, std::string("candidate:1\0 1 udp 1 1.2.3.4 5 typ host", 39))},
      {"every field at its limit", As(2, max_fields)},
      {"ten thousand blanks", As(0, "candidate:" + std::string(10000, ' '))},
      {"only extensions", As(0, "candidate:1 1 udp 1 1.2.3.4 5 typ host " + std::string(500, 'a'))},
      {"ipv4 in ipv6 raddr",
       As(0, "candidate:1 1 udp 1 ::ffff:1.2.3.4 5 typ srflx raddr ::1 rport 0")},
      {"stun length overflow",
       As(1, std::string(stun_len_overflow.begin(), stun_len_overflow.end()))},
      {"stun header only", As(1, std::string("\x01\x01\x00\x00\x21\x12\xa4\x42"
                                             "123456789012",
                                             20))},
      {"dtls record", As(1, std::string(13, '\x16'))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunOne(c.input.data(), c.input.size()), 0);
  }
  // The exact STUN header above is a well-formed empty success response.
  const auto header = As(1, std::string("\x01\x01\x00\x00\x21\x12\xa4\x42"
                                        "123456789012",
                                        20));
  EXPECT_TRUE(BindingResponseId(std::span(header).subspan(1)).has_value());
  EXPECT_TRUE(ParseCandidateLine(max_fields).has_value());
}

}  // namespace
}  // namespace qv::rtc::ice::fuzz
