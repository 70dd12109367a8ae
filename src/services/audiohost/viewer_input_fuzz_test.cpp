// The fuzz entry point, built into the ordinary tests and fed the inputs
// that matter; a crash or sanitizer report fails the test.
#include "services/audiohost/viewer_input_fuzz.cc"

#include <gtest/gtest.h>

#include <string>

namespace qv::audiohost {
namespace {

std::string In(char which, std::string body) { return std::string(1, which) + body; }

TEST(ViewerInputFuzzTest, NastyInputsPassTheFuzzEntryPoint) {
  const std::string kCases[] = {
      In(0, "m=audio"),
      In(0, "m=audio \n"),
      In(0, "m=audio 9\r\na=rtpmap:\r\na=rtpmap: \r\na=rtpmap:111\r\na=recvonly"),
      In(0, "m=audio 9 UDP/TLS/RTP/SAVPF " + std::string(100000, ' ') + "111\na=recvonly\n"),
      In(0, std::string(200000, '\n')),
      In(1, R"({"v":18446744073709551615,"enabled":true})"),
      In(1, R"({"v":-1e400,"enabled":null,"profile":1})"),
      In(1, R"({"v":1,"bitrate_kbps":"x"})"),
      In(1, std::string(100000, '[')),
      In(1, ""),
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()), 0);
  }
}

TEST(DecodeAudioControlTest, StrictTypesOnTheKnownKeys) {
  const auto c = DecodeAudioControl(R"({"type":"audio_control","v":1,"enabled":false,"x":[]})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->v, 1);
  EXPECT_EQ(c->enabled, false);
  EXPECT_TRUE(c->profile.empty());
  for (const char* bad : {R"({"v":1.5})", R"({"v":1,"enabled":1})", R"({"v":1,"profile":2})",
                          R"({"v":1,"bitrate_kbps":2.5})", "[]", "{"}) {
    EXPECT_FALSE(DecodeAudioControl(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace qv::audiohost
