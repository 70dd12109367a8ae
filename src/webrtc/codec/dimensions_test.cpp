#include "webrtc/codec/dimensions.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::webrtc {
// Named, not anonymous: the unity build puts several test files in one unit.
namespace dimensions_test {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(EncodeDimensionsTest, OneRuleForEverySize) {
  const struct {
    int w, h;
    double scale;
    video::FrameSize want;
  } kCases[] = {
      {1920, 1080, 1, {1920, 1080}},
      {1919, 1079, 1, {1920, 1080}},
      {2560, 1600, 0.5, {1280, 800}},
      {1366, 768, 0.75, {1024, 576}},  // 1024.5 truncates
      {1366, 768, 0, {1366, 768}},
      {1366, 768, -2, {1366, 768}},
      {1366, 768, 1.5, {1366, 768}},
      {0, 0, 1, {2, 2}},
      {1, 1, 0.1, {2, 2}},
      {7680, 4320, 1, {7680, 4320}},  // no upper bound
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "@" << c.scale);
    EXPECT_EQ(EncodeDimensions(c.w, c.h, c.scale), c.want);
  }
}

class SizedEncoder final : public video::Encoder, public video::DimensionReporter {
 public:
  explicit SizedEncoder(video::FrameSize size) : size_(size) {}
  void Close() override {}
  Result<video::EncodedFrame> Encode(const video::RGBAImage&) override { return {}; }
  void ForceKeyframe() override {}
  std::string GetCodec() const override { return "VP8"; }
  std::string GetMimeType() const override { return "video/VP8"; }
  Result<void> SetBitrate(std::int64_t) override { return {}; }
  video::FrameSize ConfiguredDimensions() const override { return size_; }

 private:
  video::FrameSize size_;
};

TEST(EncodeDimensionsTest, AnEncoderThatReportsItsSizeIsBelieved) {
  SizedEncoder sized({1280, 720});
  SizedEncoder unknown({0, 720});
  EXPECT_EQ(EncoderFrameDimensions(&sized, 1919, 1079, 1), (video::FrameSize{1280, 720}));
  EXPECT_EQ(EncoderFrameDimensions(&unknown, 1919, 1079, 1), (video::FrameSize{1920, 1080}));
  EXPECT_EQ(EncoderFrameDimensions(nullptr, 1919, 1079, 1), (video::FrameSize{1920, 1080}));
}

TEST(EncodePercentileTest, RankIsTheCeilingOfCountTimesP) {
  std::vector<nanoseconds> twenty, thirty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(milliseconds(i));
  for (int i = 30; i >= 1; --i) thirty.push_back(milliseconds(i));  // unsorted on purpose
  const std::vector<nanoseconds> two = {milliseconds(9), milliseconds(4)};
  const std::vector<nanoseconds> one = {milliseconds(5)};
  EXPECT_EQ(EncodePercentileMs({}, 0.5), 0);
  EXPECT_EQ(EncodePercentileMs(twenty, 0.95), 19);
  EXPECT_EQ(EncodePercentileMs(thirty, 0.95), 29);
  EXPECT_EQ(EncodePercentileMs(two, 0.5), 4);
  for (double p : {-1.0, 0.0, 0.5, 1.0, 1.7}) EXPECT_EQ(EncodePercentileMs(one, p), 5);
  EXPECT_EQ(EncodePercentileMs(twenty, 1.7), 20);
  EXPECT_EQ(thirty.front(), milliseconds(30)) << "the caller's list stays as it was";
}

}  // namespace dimensions_test
}  // namespace qv::webrtc
