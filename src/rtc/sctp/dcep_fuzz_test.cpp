// The fuzz entry point, built into the ordinary tests and fed a table of
// nasty inputs; it aborts when a parsed message does not round-trip.
#include "rtc/sctp/dcep_fuzz.cc"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace qv::rtc::sctp {
namespace {

std::vector<uint8_t> FuzzBytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

std::vector<uint8_t> FuzzConcat(std::vector<uint8_t> a, std::string_view tail) {
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

TEST(DcepFuzzTest, NastyInputsPassTheFuzzEntryPoint) {
  const std::vector<uint8_t> kCases[] = {
      {},
      FuzzBytes({0x02}),
      FuzzBytes({0x03}),
      FuzzBytes({0x03, 0x80}),
      FuzzBytes({0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}),
      FuzzBytes({0x03, 0x82, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}),
      FuzzBytes({0x03, 0x00, 0x01, 0x00, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0}),
      FuzzConcat(FuzzBytes({0x03, 0x01, 0x01, 0x00, 0, 0, 0, 2, 0, 1, 0, 1}), "ab"),
      std::vector<uint8_t>(70000, 0x03),
      std::vector<uint8_t>(13, 0x00),
  };
  for (const auto& in : kCases) {
    EXPECT_EQ(LLVMFuzzerTestOneInput(in.data(), in.size()), 0);
  }
}

}  // namespace
}  // namespace qv::rtc::sctp
