// The depacketizer fuzz entry point under the ordinary test build, fed a
// table of nasty inputs; it aborts when a depacketized frame is malformed or
// a packetized frame does not come back. Renamed so that both of this
// package's entry points link into one test binary.
#define LLVMFuzzerTestOneInput DepacketizeFuzzTestOneInput
#include "rtc/rtp/depacketize_fuzz.cc"
#undef LLVMFuzzerTestOneInput

#include <gtest/gtest.h>

#include "rtc/rtp/test_frames.h"

namespace qv::rtc::rtp {
namespace {

using testing::Bytes;

// The selector byte: codec in the low bits (0 H.264, 1 H.265, 2 VP8), the
// payload size above them.
Bytes Input(uint8_t selector, Bytes rest) {
  rest.insert(rest.begin(), selector);
  return rest;
}

TEST(DepacketizeFuzzTest, NastyInputsPassTheFuzzEntryPoint) {
  const Bytes key_frame = testing::AnnexB(
      {testing::MakeNal({0x67}, 30), testing::MakeNal({0x68}, 4), testing::MakeNal({0x65}, 900)});
  const Bytes h265 =
      testing::AnnexB({testing::MakeNal({0x40, 0x01}, 20), testing::MakeNal({0x26, 0x01}, 700)});
  const Bytes kCases[] = {
      {},
      {0},
      {1},
      {2},
      Input(0, {3, 0x7c, 0x85, 1}),                             // FU-A start alone
      Input(0, {3, 0x78, 0, 9}),                                // STAP-A past the end
      Input(0, {0, 0, 0}),                                      // empty payloads
      Input(1, {4, 0x62, 0x01, 0x93, 1, 4, 0x62, 0x01, 0x53}),  // FU without data at the end
      Input(1, {2, 0x60, 0x01}),                                // empty AP
      Input(2, {4, 0x90, 0x80, 0xff, 0xff}),                    // descriptor only
      Input(2, {2, 0x80, 0x80}),                                // truncated descriptor
      Input(2, {14, 0x90, 0x80, 0x80, 0x07, 0, 0, 0, 0x9d, 0x01, 0x2a, 0, 0, 0, 0}),
      Input(0, key_frame),
      Input(4 * 40 + 0, key_frame),
      Input(4 * 10 + 1, h265),
      Input(4 * 63 + 1, h265),
      Input(2, testing::MakeVp8Frame(true, 700)),
      Input(4 * 5 + 2, testing::MakeVp8Frame(false, 700)),
      Input(2, Bytes(500, 0xff)),  // not a VP8 frame
      Input(0, Bytes(3000, 0)),
      Input(0, {0, 0, 1, 0x78, 0, 0, 1, 0x41}),  // STAP-A type as input
      Input(1, {0, 0, 1, 0x02}),                 // one-byte H.265 NAL
  };
  for (const auto& in : kCases) {
    EXPECT_EQ(DepacketizeFuzzTestOneInput(in.data(), in.size()), 0);
  }
}

}  // namespace
}  // namespace qv::rtc::rtp
