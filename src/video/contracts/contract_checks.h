// GoogleTest checks of what every source and encoder owes its callers, for
// the tests of each implementation (include from *_test.cpp only). Each
// records failures with EXPECT_* and returns, so one run reports every
// broken rule.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "video/contracts/capture.h"
#include "video/contracts/encoder.h"
#include "video/contracts/errors.h"
#include "video/contracts/frame.h"

namespace qv::video::testing {

// A BGRA capture answer is either "no frame yet" (no bytes, zero size) or a
// frame of positive size with at least 4 × width × height bytes.
inline void ExpectWellFormedBGRA(const BGRAFrame& frame) {
  if (frame.data.empty()) {
    EXPECT_EQ(frame.width, 0) << "an empty answer must have zero width";
    EXPECT_EQ(frame.height, 0) << "an empty answer must have zero height";
    return;
  }
  EXPECT_GT(frame.width, 0);
  EXPECT_GT(frame.height, 0);
  const auto bytes = FrameBytes(frame.width, frame.height);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_GE(static_cast<std::int64_t>(frame.data.size()), *bytes)
      << frame.width << "x" << frame.height << " BGRA frame is short";
}

// Every encode entry the encoder offers refuses frames one pixel off its
// configured size with ErrImageSizeMismatch. `configured` must be at least
// 2 × 2.
inline void ExpectRejectsOtherSizes(Encoder& encoder, FrameSize configured) {
  const FrameSize kOff[] = {
      {configured.width + 1, configured.height},
      {configured.width - 1, configured.height},
      {configured.width, configured.height + 1},
      {configured.width, configured.height - 1},
  };
  auto* bgra = dynamic_cast<BGRAEncoder*>(&encoder);
  auto* versioned = dynamic_cast<VersionedBGRAEncoder*>(&encoder);
  for (const FrameSize& size : kOff) {
    SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
    const auto bytes = FrameBytes(size.width, size.height);
    ASSERT_TRUE(bytes.has_value());
    const std::vector<std::uint8_t> pixels(static_cast<std::size_t>(*bytes), 0x80);

    auto rgba = encoder.Encode(RGBAImage{size.width, size.height, pixels});
    EXPECT_FALSE(rgba.has_value()) << "Encode accepted a frame of another size";
    if (!rgba) {
      EXPECT_TRUE(Is(rgba.error(), ErrImageSizeMismatch())) << rgba.error().Text();
    }

    if (bgra != nullptr) {
      auto got = bgra->EncodeBGRA(pixels, size.width, size.height);
      EXPECT_FALSE(got.has_value()) << "EncodeBGRA accepted a frame of another size";
      if (!got) {
        EXPECT_TRUE(Is(got.error(), ErrImageSizeMismatch())) << got.error().Text();
      }
    }
    if (versioned != nullptr) {
      auto got = versioned->EncodeBGRARevision(pixels, size.width, size.height, 1);
      EXPECT_FALSE(got.has_value()) << "EncodeBGRARevision accepted a frame of another size";
      if (!got) {
        EXPECT_TRUE(Is(got.error(), ErrImageSizeMismatch())) << got.error().Text();
      }
    }
  }
}

}  // namespace qv::video::testing
