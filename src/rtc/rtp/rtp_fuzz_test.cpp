// The RTP fuzz entry point under the ordinary test build, fed a table of
// nasty packets; it aborts when a parsed packet does not round-trip. Renamed
// so that both of this package's entry points link into one test binary.
#define LLVMFuzzerTestOneInput RtpFuzzTestOneInput
#include "rtc/rtp/rtp_fuzz.cc"
#undef LLVMFuzzerTestOneInput

#include <gtest/gtest.h>

#include <vector>

namespace qv::rtc::rtp {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Packet(uint8_t first, Bytes tail) {
  Bytes out = {first, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  for (uint8_t b : tail) out.push_back(b);  // insert() trips g++ 12's -Warray-bounds here
  return out;
}

TEST(RtpFuzzTest, NastyPacketsPassTheFuzzEntryPoint) {
  Bytes many_elements = {0x10, 0x00, 0x3f, 0xff};  // two-byte, 0x3fff words
  many_elements.resize(4 + 0x3fff * 4, 0x00);
  const Bytes kCases[] = {
      {},
      Bytes(12, 0x80),
      Packet(0x8f, {}),                                          // 15 CSRCs missing
      Packet(0x8f, Bytes(60, 0xcc)),                             // 15 CSRCs
      Packet(0x90, {0xbe, 0xde, 0xff, 0xff}),                    // huge length
      Packet(0x90, {0xbe, 0xde, 0, 1, 0xff, 0xff, 0xff, 0xff}),  // id 15 first
      Packet(0x90, {0xbe, 0xde, 0, 1, 0x1f, 1, 2, 3}),           // 16-byte claim
      Packet(0x90, {0x10, 0x0f, 0, 1, 0xff, 0x02, 1, 2}),        // id 255
      Packet(0x90, {0x10, 0x00, 0, 1, 0x01, 0x00, 0x02, 0x00}),  // empty values
      Packet(0x90, {0xbe, 0xde, 0, 1, 0x31, 0xfe, 0xdc, 0x00}),  // a TWCC number
      Packet(0x90, {0xbe, 0xde, 0, 1, 0x10, 0x00, 0x00, 0x00}),  // mid of one zero
      Packet(0x90, {0xbe, 0xde, 0, 1, 0x21, 0x01, 0x02, 0x00}),  // abs-send-time of 2
      Packet(0x90, {0x12, 0x34, 0, 1, 1, 2, 3, 4}),              // raw profile
      Packet(0xb0, {0xbe, 0xde, 0, 0, 0xaa, 0x02}),              // padding after empty block
      Packet(0xa0, Bytes(300, 0xff)),                            // padding 255
      Packet(0xbf, {0xff}),
      // A padding byte (id 0) with length bits set, found by the fuzzer: it
      // must not become an element the writer then refuses.
      Packet(0xb0, {0xbe, 0xde, 0, 2, 0x30, 0x08, 0x03, 0xff, 0xff, 0xff, 0x00, 0xff, 0xff, 0x84, 0,
                    0, 2}),
      many_elements,
      Packet(0x90, many_elements),
  };
  for (const auto& in : kCases) {
    EXPECT_EQ(RtpFuzzTestOneInput(in.data(), in.size()), 0);
  }
}

}  // namespace
}  // namespace qv::rtc::rtp
