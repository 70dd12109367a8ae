// The first-byte demultiplexing: its table at every boundary, and the fuzz
// entry point fed datagrams of each kind.
#define QV_FUZZ_NO_ENTRY_POINT
#include "rtc/peer/demux_fuzz.cc"

#include <gtest/gtest.h>

#include <vector>

namespace qv::rtc::peer {
namespace {

TEST(DemuxTest, FirstBytesPickTheLayer) {
  struct Case {
    std::vector<uint8_t> packet;
    PacketKind kind;
  };
  const Case kCases[] = {
      {{}, PacketKind::kOther},
      {{0}, PacketKind::kStun},
      {{3, 0}, PacketKind::kStun},
      {{4}, PacketKind::kOther},
      {{19}, PacketKind::kOther},  // ZRTP
      {{20}, PacketKind::kDtls},
      {{63, 0xff}, PacketKind::kDtls},
      {{64}, PacketKind::kOther},  // TURN channel
      {{127}, PacketKind::kOther},
      {{128}, PacketKind::kRtp},
      {{128, 191}, PacketKind::kRtp},
      {{128, 192}, PacketKind::kRtcp},
      {{191, 223}, PacketKind::kRtcp},
      {{191, 224}, PacketKind::kRtp},  // marker set, payload type 96
      {{192, 200}, PacketKind::kOther},
      {{255}, PacketKind::kOther},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Demux(c.packet), c.kind) << (c.packet.empty() ? -1 : c.packet[0]);
  }
}

TEST(DemuxTest, NastyDatagramsPassTheFuzzEntryPoint) {
  std::vector<std::vector<uint8_t>> cases = {
      {},
      {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
      {0x01, 0x01, 0xff, 0xfc, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
      {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff},
      {0x90, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xbe, 0xde, 0xff, 0xff},  // extension past the end
      {0xa0, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xff},                    // padding past the end
      {0x8f, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2},                        // 15 CSRCs missing
      {0x81, 205, 0xff, 0xff, 0, 0, 0, 1},
      {0x80, 200, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fuzz::FuzzDemux(c.data(), c.size()), 0);
  }
}

}  // namespace
}  // namespace qv::rtc::peer
