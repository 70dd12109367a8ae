#include "rtc/rtp/extension_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qv::rtc::rtp {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<sdp::Extmap> ChromiumLikeRows() {
  return {
      {1, std::nullopt, "urn:ietf:params:rtp-hdrext:toffset", std::nullopt},
      {2, std::nullopt, std::string(kAbsSendTimeUri), std::nullopt},
      {3, std::nullopt, std::string(kTransportWideCcUri), std::nullopt},
      {4, std::nullopt, std::string(kSdesMidUri), std::nullopt},
      {13, std::nullopt, std::string(kVideoOrientationUri), std::nullopt},
      {14, std::nullopt, std::string(kPlayoutDelayUri), std::nullopt},
      {20, std::nullopt, "urn:example:not-known", std::nullopt},
  };
}

TEST(ExtensionMapTest, MapsNegotiatedRows) {
  auto map = ExtensionMap::FromExtmaps(ChromiumLikeRows());
  ASSERT_TRUE(map) << map.error().Text();
  EXPECT_EQ(map->IdOf(ExtensionType::kTransportWideCc), 3);
  EXPECT_EQ(map->IdOf(ExtensionType::kSdesMid), 4);
  EXPECT_EQ(map->IdOf(ExtensionType::kVideoOrientation), 13);
  EXPECT_EQ(map->IdOf(ExtensionType::kPlayoutDelay), 14);
  EXPECT_EQ(map->IdOf(ExtensionType::kTimeOffset), 1);
  EXPECT_FALSE(map->IdOf(ExtensionType::kAudioLevel));
  EXPECT_EQ(map->IdOf("urn:example:not-known"), 20);
  EXPECT_EQ(map->TypeOf(20), ExtensionType::kUnknown);
  EXPECT_EQ(map->TypeOf(2), ExtensionType::kAbsSendTime);
  EXPECT_EQ(map->UriOf(3), kTransportWideCcUri);
  EXPECT_FALSE(map->UriOf(5));
  EXPECT_FALSE(map->Empty());
}

TEST(ExtensionMapTest, RefusesConflictingRows) {
  const struct {
    const char* name;
    std::vector<sdp::Extmap> rows;
    bool ok;
  } kCases[] = {
      {"identical repeat", {{3, {}, "urn:a", {}}, {3, {}, "urn:a", {}}}, true},
      {"id 0", {{0, {}, "urn:a", {}}}, false},
      {"id 256", {{256, {}, "urn:a", {}}}, false},
      {"one id, two URIs", {{3, {}, "urn:a", {}}, {3, {}, "urn:b", {}}}, false},
      {"one known URI, two ids",
       {{3, {}, std::string(kSdesMidUri), {}}, {5, {}, std::string(kSdesMidUri), {}}},
       false},
      {"empty URI", {{3, {}, "", {}}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtensionMap::FromExtmaps(c.rows).has_value(), c.ok);
  }
}

TEST(ExtensionMapTest, KnownUrisRoundTrip) {
  for (int t = 1; t < static_cast<int>(ExtensionType::kCount); ++t) {
    const auto type = static_cast<ExtensionType>(t);
    SCOPED_TRACE(t);
    ASSERT_FALSE(ExtensionUri(type).empty());
    EXPECT_EQ(ExtensionTypeFromUri(ExtensionUri(type)), type);
  }
  EXPECT_EQ(ExtensionTypeFromUri("urn:nothing"), ExtensionType::kUnknown);
}

// The typed helpers survive the wire: written, serialized, parsed, read.
TEST(ExtensionMapTest, TypedElementsSurviveTheWire) {
  auto map = ExtensionMap::FromExtmaps(ChromiumLikeRows());
  ASSERT_TRUE(map);
  RtpPacket packet;
  packet.header.payload_type = 102;
  packet.payload = {1, 2, 3};
  ASSERT_TRUE(SetTransportSequenceNumber(packet.header, *map, 0xfedc));
  ASSERT_TRUE(SetMid(packet.header, *map, "0"));
  ASSERT_TRUE(SetAbsSendTime(packet.header, *map, 1'500'000));  // 1.5 s
  EXPECT_EQ(packet.header.Form(), ExtensionForm::kOneByte);
  auto bytes = SerializeRtp(packet);
  ASSERT_TRUE(bytes);
  // The TWCC element as a receiver sees it: id 3, length-1 = 1, big endian.
  const Bytes twcc = {0x31, 0xfe, 0xdc};
  EXPECT_NE(std::search(bytes->begin(), bytes->end(), twcc.begin(), twcc.end()), bytes->end());

  auto parsed = ParseRtp(*bytes);
  ASSERT_TRUE(parsed);
  auto seq = GetTransportSequenceNumber(parsed->header, *map);
  ASSERT_TRUE(seq && *seq);
  EXPECT_EQ(**seq, 0xfedc);
  auto mid = GetMid(parsed->header, *map);
  ASSERT_TRUE(mid && *mid);
  EXPECT_EQ(**mid, "0");
  auto abs = GetAbsSendTime(parsed->header, *map);
  ASSERT_TRUE(abs && *abs);
  EXPECT_EQ(**abs, 3u << 17);  // 1.5 in 6.18 fixed point
}

TEST(ExtensionMapTest, LongMidTakesTheTwoByteForm) {
  auto map = ExtensionMap::FromExtmaps(ChromiumLikeRows());
  ASSERT_TRUE(map);
  RtpHeader h;
  const std::string mid(40, 'm');
  ASSERT_TRUE(SetMid(h, *map, mid));
  EXPECT_EQ(h.Form(), ExtensionForm::kTwoByte);
  EXPECT_FALSE(SetMid(h, *map, std::string(256, 'm')));
  EXPECT_FALSE(SetMid(h, *map, ""));
  auto got = GetMid(h, *map);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, mid);
}

TEST(ExtensionMapTest, ReadsTellAbsentFromMalformed) {
  auto map = ExtensionMap::FromExtmaps(ChromiumLikeRows());
  ASSERT_TRUE(map);
  RtpHeader h;
  auto absent = GetTransportSequenceNumber(h, *map);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  ASSERT_TRUE(h.SetExtension(3, Bytes{1, 2, 3}));
  EXPECT_FALSE(GetTransportSequenceNumber(h, *map));
  ASSERT_TRUE(h.SetExtension(4, Bytes{'a', 'b', 0, 0}));  // zero-padded mid
  auto mid = GetMid(h, *map);
  ASSERT_TRUE(mid && *mid);
  EXPECT_EQ(**mid, "ab");
  ASSERT_TRUE(h.SetExtension(4, Bytes{0}));
  EXPECT_FALSE(GetMid(h, *map));

  // Not negotiated: reads find nothing, writes fail.
  ExtensionMap empty;
  auto none = GetTransportSequenceNumber(h, empty);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(SetTransportSequenceNumber(h, empty, 1));
  EXPECT_FALSE(SetMid(h, empty, "0"));
}

TEST(ExtensionMapTest, AbsSendTimeWrapsEvery64Seconds) {
  auto map = ExtensionMap::FromExtmaps(ChromiumLikeRows());
  ASSERT_TRUE(map);
  RtpHeader a, b;
  ASSERT_TRUE(SetAbsSendTime(a, *map, 250'000));
  ASSERT_TRUE(SetAbsSendTime(b, *map, 250'000 + 64'000'000ull * 1'000'000));
  EXPECT_EQ(*GetAbsSendTime(a, *map), *GetAbsSendTime(b, *map));
  EXPECT_EQ(**GetAbsSendTime(a, *map), 1u << 16);  // 0.25 s
}

}  // namespace
}  // namespace qv::rtc::rtp
