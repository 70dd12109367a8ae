// The fuzz entry point, built into the ordinary tests and fed the inputs
// that matter; a crash, hang or sanitizer report fails the test.
#include "webrtc/codec/offer_fuzz.cc"

#include <gtest/gtest.h>

#include <string>

namespace qv::webrtc {
namespace offer_fuzz_test {

TEST(OfferFuzzTest, NastyOffersPassTheFuzzEntryPoint) {
  const std::string kCases[] = {
      "",
      "m=video",
      "m=video 9 X " + std::string(10000, '9') + "\r\na=rtpmap:" + std::string(10000, '9') +
          " VP8/90000\r\n",
      "m=video 9 X 96 96 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=" +
          std::string(5001, 'f') + ";packetization-mode=1;level-asymmetry-allowed=1\r\n",
      "m=video 9 X 96\r\na=rtpmap:96 H264/4294967296\r\na=rtpmap:96 H264/90000/65536\r\n",
      "m=video 9 X 96\r\na=rtpmap:96 H265/90000\r\na=fmtp:96 profile-id=1;level-id=99999999999\r\n",
      "m=video 9 X 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;"
      "profile-level-id=42e0ff;max-fs=1;max-mbps=9223372036854775807\r\n",
      "m=video 9 X 96\r\na=x-quorvane-decode:" + std::string(300, ';') + "\r\n",
      "m=video 9 X 96\ra=x-quorvane-decode:h264=hw;size=99999x99999\r",
      std::string(1, '\0') + "m=video 9 X 96\r\n\xff\xfe",
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()), 0);
  }
}

}  // namespace offer_fuzz_test
}  // namespace qv::webrtc
