#include "rtc/rtp/vp8_packetizer.h"

#include <gtest/gtest.h>

#include "rtc/rtp/test_frames.h"

namespace qv::rtc::rtp {
namespace {

using testing::Bytes;
using testing::ExpectWellFormed;
using testing::MakeVp8Frame;
using testing::Views;

constexpr std::size_t kVp8Mtu = 1200;

TEST(Vp8PacketizerTest, RoundTripsFrames) {
  const struct {
    const char* name;
    Bytes frame;
    std::size_t max;
    std::size_t want_packets;
  } kCases[] = {
      {"tiny delta frame", MakeVp8Frame(false, 3), kVp8Mtu, 1},
      {"exactly one payload", MakeVp8Frame(false, kVp8Mtu - kVp8DescriptorSize), kVp8Mtu, 1},
      {"one byte over", MakeVp8Frame(false, kVp8Mtu - kVp8DescriptorSize + 1), kVp8Mtu, 2},
      {"big key frame", MakeVp8Frame(true, 150000), kVp8Mtu, 126},
      {"smallest payload size", MakeVp8Frame(true, 30), 5, 30},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Vp8Packetizer packetizer(0x1234);
    auto payloads = packetizer.Packetize(c.frame, c.max);
    ASSERT_TRUE(payloads) << payloads.error().Text();
    ExpectWellFormed(*payloads, c.max);
    EXPECT_EQ(payloads->size(), c.want_packets);
    for (std::size_t i = 0; i < payloads->size(); ++i) {
      auto d = ParseVp8Descriptor((*payloads)[i].data);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->start, i == 0) << i;
      EXPECT_EQ(d->partition_id, 0) << i;
      EXPECT_EQ(d->picture_id, 0x1234) << i;
      EXPECT_EQ(d->size, kVp8DescriptorSize);
    }
    auto frame = Vp8Depacketizer().Depacketize(Views(*payloads));
    ASSERT_TRUE(frame) << frame.error().Text();
    EXPECT_EQ(*frame, c.frame);
  }
}

TEST(Vp8PacketizerTest, WritesTheDescriptor) {
  Vp8Packetizer packetizer(0x7ffe);
  const Bytes frame = MakeVp8Frame(false, 20);
  auto first = packetizer.Packetize(frame, 14);  // two payloads of 14 bytes
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(Bytes((*first)[0].data.begin(), (*first)[0].data.begin() + 4),
            (Bytes{0x90, 0x80, 0xff, 0xfe}));
  EXPECT_EQ(Bytes((*first)[1].data.begin(), (*first)[1].data.begin() + 4),
            (Bytes{0x80, 0x80, 0xff, 0xfe}));
  // The 15-bit picture id advances per frame and wraps.
  const uint16_t kWant[] = {0x7fff, 0x0000, 0x0001};
  for (uint16_t want : kWant) {
    EXPECT_EQ(packetizer.NextPictureId(), want);
    auto next = packetizer.Packetize(frame, kVp8Mtu);
    ASSERT_TRUE(next);
    EXPECT_EQ(ParseVp8Descriptor((*next)[0].data)->picture_id, want);
  }
  EXPECT_FALSE(packetizer.Packetize({}, kVp8Mtu));
  EXPECT_FALSE(packetizer.Packetize(frame, 4));
  EXPECT_EQ(packetizer.NextPictureId(), 0x0002) << "a refused frame used a picture id";
}

TEST(Vp8DescriptorTest, ReadsOtherSendersOptions) {
  const struct {
    const char* name;
    Bytes payload;
    Vp8Descriptor want;
  } kCases[] = {
      {"minimal", {0x10, 0xaa}, {.start = true, .size = 1}},
      {"7-bit picture id", {0x90, 0x80, 0x05, 0xaa}, {.start = true, .picture_id = 5, .size = 3}},
      {"all fields",
       {0xa3, 0xf0, 0x81, 0x02, 0x17, 0xe5, 0xaa},
       {.non_reference = true,
        .partition_id = 3,
        .picture_id = 0x102,
        .tl0_pic_idx = 0x17,
        .temporal_id = 3,
        .layer_sync = true,
        .key_index = 5,
        .size = 6}},
      {"K without T", {0x80, 0x10, 0x1f, 0xaa}, {.key_index = 0x1f, .size = 3}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto d = ParseVp8Descriptor(c.payload);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->non_reference, c.want.non_reference);
    EXPECT_EQ(d->start, c.want.start);
    EXPECT_EQ(d->partition_id, c.want.partition_id);
    EXPECT_EQ(d->picture_id, c.want.picture_id);
    EXPECT_EQ(d->tl0_pic_idx, c.want.tl0_pic_idx);
    EXPECT_EQ(d->temporal_id, c.want.temporal_id);
    EXPECT_EQ(d->layer_sync, c.want.layer_sync);
    EXPECT_EQ(d->key_index, c.want.key_index);
    EXPECT_EQ(d->size, c.want.size);
  }
  const Bytes kTruncated[] = {{},           {0x80},      {0x80, 0x80}, {0x80, 0x80, 0x80},
                              {0x80, 0x40}, {0x80, 0x20}};
  for (const auto& t : kTruncated) EXPECT_FALSE(ParseVp8Descriptor(t)) << t.size();
}

TEST(Vp8DepacketizerTest, RefusesBrokenFrames) {
  Bytes frame = MakeVp8Frame(true, 200);
  // A first partition of 180 bytes: it ends in the last packet.
  const uint32_t tag = (180u << 5) | 0x10;
  frame[0] = static_cast<uint8_t>(tag);
  frame[1] = static_cast<uint8_t>(tag >> 8);
  frame[2] = static_cast<uint8_t>(tag >> 16);
  ASSERT_TRUE(ParseVp8FrameHeader(frame));
  Vp8Packetizer packetizer(7);
  auto payloads = packetizer.Packetize(frame, 54);
  ASSERT_TRUE(payloads);
  ASSERT_EQ(payloads->size(), 4u);
  std::vector<Bytes> p;
  for (const auto& x : *payloads) p.push_back(x.data);
  auto without = [&](std::size_t i) {
    auto copy = p;
    copy.erase(copy.begin() + static_cast<std::ptrdiff_t>(i));
    return copy;
  };
  auto with_picture = [&](std::size_t i, uint8_t low) {
    auto copy = p;
    copy[i][3] = low;
    return copy;
  };
  Bytes no_start_code = frame;
  no_start_code[4] = 0x02;
  const struct {
    const char* name;
    std::vector<Bytes> payloads;
  } kCases[] = {
      {"no payloads", {}},
      {"first packet lost", without(0)},
      {"last packet lost", without(3)},
      {"another frame's start inside", {p[0], p[1], p[0]}},
      {"another picture's packet", with_picture(2, 8)},
      {"descriptor without data", {{0x90, 0x80, 0x80, 0x07}}},
      {"truncated descriptor", {p[0], {0x80, 0x80}}},
      {"key frame without start code",
       {Bytes{0x90, 0x80, 0x80, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Vp8Depacketizer().Depacketize(Views(c.payloads)));
  }
  auto bad = Vp8Packetizer(1).Packetize(no_start_code, kVp8Mtu);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(Vp8Depacketizer().Depacketize(Views(*bad)));
}

TEST(Vp8FrameHeaderTest, ReadsKeyFrameSize) {
  auto info = ParseVp8FrameHeader(MakeVp8Frame(true, 100));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->key_frame);
  EXPECT_EQ(info->width, 640);
  EXPECT_EQ(info->height, 480);
  EXPECT_EQ(info->first_partition_size, 45u);
  auto delta = ParseVp8FrameHeader(MakeVp8Frame(false, 100));
  ASSERT_TRUE(delta);
  EXPECT_FALSE(delta->key_frame);
  EXPECT_FALSE(ParseVp8FrameHeader(Bytes{0x00, 0x00}));
}

}  // namespace
}  // namespace qv::rtc::rtp
