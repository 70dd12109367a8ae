// The format parameter fuzz entry point, built into the ordinary tests and
// fed a table of nasty parameter texts; it aborts when a parsed capability
// is inconsistent.
#define QV_FUZZ_NO_ENTRY_POINT
#include "video/h264/fmtp_fuzz.cc"

#include <gtest/gtest.h>

#include <string>

namespace qv::video {
namespace {

TEST(FmtpFuzzTest, NastyParametersPassTheEntryPoint) {
  using namespace std::string_literals;
  const std::string kCases[] = {
      "",
      ";;;",
      "=",
      "a=fmtp:",
      "A=FMTP:96",
      "a=fmtp:96\tprofile-level-id=42e01f",
      "profile-level-id=42E01F;PROFILE-LEVEL-ID=42e01f",
      "profile-level-id=42e01f;profile-level-id=640c1f",
      "profile-level-id=zzzzzz",
      "profile-level-id=42e0",
      "profile-level-id=000000",
      "profile-level-id=42f00b",  // level 1b by constraint_set3
      "packetization-mode=-0",
      "packetization-mode=+1",
      "packetization-mode=-9223372036854775808",
      "packetization-mode=9223372036854775808",
      "level-asymmetry-allowed=2",
      "profile-level-id=42e01f;max-recv-level=e01f",
      "profile-level-id=42e01f;max-recv-level=e10f",
      "profile-level-id=42e01f;max-recv-level=ffff",
      "profile-level-id=42e01f;max-fs=0",
      "profile-level-id=42e034;max-fs=9223372036854775807;max-mbps=9223372036854775807",
      "max-=1;max-a=2;max-fs=1",
      " \xc2\xa0 profile-level-id=42e01f \xc2\xa0",
      "\xc2\xa0"
      "a=fmtp:96 packetization-mode=1",
      "packetization-mode=1\0;max-x=1"s,
      std::string(4096, ';'),
  };
  for (const auto& text : kCases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fuzz::FuzzFmtp(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0);
  }
}

}  // namespace
}  // namespace qv::video
