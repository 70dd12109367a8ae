#include "video/tiles/relay_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::tiles {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(AppendFrameTest, WritesTheTileFrameBodyLittleEndian) {
  const Bytes jpeg1 = {0xFF, 0xD8, 0xFF, 0xD9};
  const Bytes jpeg2 = {0xAB};
  const FrameRect rects[] = {
      {0x0040, 0x0080, 0x0500, 0x0100, jpeg1},
      {0xFFFF, 0x0001, 0x0008, 0x0008, jpeg2},
  };
  Bytes out = {0x14, 0x00};  // appended after what is already there
  AppendFrame(out, 0xA1B2C3D4, 0x0102, 1920, 1080, 0x01, 0x06, rects);
  const Bytes want = {
      0x14, 0x00,                          // caller's relay header, untouched
      0xD4, 0xC3, 0xB2, 0xA1,              // sequence number
      0x02, 0x01,                          // monitor id
      0x80, 0x07,                          // width 1920
      0x38, 0x04,                          // height 1080
      0x01,                                // format
      0x06,                                // flags
      0x02, 0x00,                          // two rectangles
      0x40, 0x00, 0x80, 0x00, 0x00, 0x05,  // x 64, y 128, w 1280
      0x00, 0x01,                          // h 256
      0x04, 0x00, 0x00, 0x00,              // 4 data bytes
      0xFF, 0xD8, 0xFF, 0xD9,              //
      0xFF, 0xFF, 0x01, 0x00, 0x08, 0x00,  // x 65535, y 1, w 8
      0x08, 0x00,                          // h 8
      0x01, 0x00, 0x00, 0x00,              // 1 data byte
      0xAB,
  };
  EXPECT_EQ(out, want);
}

TEST(AppendFrameTest, EmptyFramesAndEmptyData) {
  Bytes none;
  AppendFrame(none, 7, 0, 1, 1, 0, 0, {});
  EXPECT_EQ(none, (Bytes{7, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0}));

  Bytes empty_data;
  const FrameRect rect[] = {{1, 2, 3, 4, {}}};
  AppendFrame(empty_data, 0, 0, 0, 0, 0, 0, rect);
  ASSERT_EQ(empty_data.size(), 14u + 12u);
  EXPECT_EQ(Bytes(empty_data.begin() + 12, empty_data.begin() + 14), (Bytes{1, 0}));
  EXPECT_EQ(Bytes(empty_data.begin() + 14, empty_data.end()),
            (Bytes{1, 0, 2, 0, 3, 0, 4, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace qv::tiles
