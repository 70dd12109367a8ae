#include "rtc/nack/packet_history.h"

#include <gtest/gtest.h>

#include "rtc/nack/test_util.h"

namespace qv::rtc::nack {
namespace {

using namespace std::chrono_literals;
using testing::RtpPacket;

const Timestamp kT0 = Timestamp(std::chrono::seconds(1000));

TEST(RtpFieldsTest, ReadsOnlyWhatIsThere) {
  EXPECT_EQ(RtpSequenceNumber(RtpPacket(0x01020304, 0xbeef)), 0xbeef);
  EXPECT_EQ(RtpSsrc(RtpPacket(0x01020304, 0xbeef)), 0x01020304u);
  const std::vector<uint8_t> kBad[] = {
      {}, {0x80, 96, 0, 1}, std::vector<uint8_t>(11, 0x80), std::vector<uint8_t>(20, 0x40)};
  for (const auto& bytes : kBad) {
    EXPECT_FALSE(RtpSequenceNumber(bytes).has_value());
    EXPECT_FALSE(RtpSsrc(bytes).has_value());
  }
}

TEST(SeqNewerTest, FollowsTheWrap) {
  const struct {
    uint16_t a, b;
    bool newer;
  } kCases[] = {
      {1, 0, true},  {0, 1, false},    {0, 65535, true},  {65535, 0, false},
      {5, 5, false}, {32767, 0, true}, {32768, 0, false}, {100, 65500, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.a) + " vs " + std::to_string(c.b));
    EXPECT_EQ(SeqNewer(c.a, c.b), c.newer);
  }
}

struct Put {
  uint16_t seq;
  std::chrono::milliseconds at{0};
};

TEST(PacketHistoryTest, KeepsTheRightPackets) {
  const struct {
    const char* name;
    HistoryOptions options;
    std::vector<Put> puts;
    std::vector<uint16_t> present;
    std::vector<uint16_t> absent;
  } kCases[] = {
      {"fresh packets", {}, {{0}, {1}, {2}, {3}}, {0, 1, 2, 3}, {4, 65535, 100}},
      {"the last capacity by count",
       {.capacity = 4, .max_age = 0ms},
       {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}},
       {6, 7, 8, 9},
       {5, 0, 10}},
      {"a capacity that is not a power of two is exact",
       {.capacity = 5, .max_age = 0ms},
       {{10}, {11}, {12}, {13}, {14}, {15}, {16}, {17}},
       {13, 14, 15, 16, 17},
       {12, 11}},
      {"across the sequence wrap",
       {.capacity = 16},
       {{65530}, {65531}, {65532}, {65533}, {65534}, {65535}, {0}, {1}, {2}},
       {65530, 65531, 65532, 65533, 65534, 65535, 0, 1, 2},
       {65529, 3}},
      {"the wrap evicts by count too",
       {.capacity = 4},
       {{65533}, {65534}, {65535}, {0}, {1}},
       {65534, 65535, 0, 1},
       {65533}},
      {"by age, measured from the newest send",
       {.capacity = 512, .max_age = 1000ms},
       {{1, 0ms}, {2, 400ms}, {3, 1300ms}},
       {2, 3},
       {1}},
      {"a jump forgets the sequence numbers it skipped",
       {.capacity = 512},
       {{0}, {1}, {2}, {10}},
       {0, 1, 2, 10},
       {3, 5, 9}},
      {"a lap of jumps does not bring back old packets",
       // 30000, 60000 and 20 each move forward; slot 10 still holds the
       // seq-10 packet from the earlier lap.
       {.capacity = 16, .max_age = 0ms},
       {{0}, {5}, {10}, {15}, {30000}, {60000}, {20}},
       {20},
       {10, 15, 5}},
      {"reordered sends inside the window are kept",
       {.capacity = 8},
       {{100}, {102}, {101}, {103}},
       {100, 101, 102, 103},
       {99}},
      {"a send older than the window is not stored",
       {.capacity = 8},
       {{100}, {101}, {120}, {101}, {105}},
       {120},
       {100, 101, 105}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PacketHistory history(c.options);
    for (const auto& put : c.puts) history.Put(RtpPacket(1, put.seq), put.seq, kT0 + put.at);
    for (uint16_t seq : c.present) {
      SCOPED_TRACE(seq);
      const StoredPacket* got = history.Get(seq);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->seq, seq);
      EXPECT_EQ(got->bytes, RtpPacket(1, seq));
    }
    for (uint16_t seq : c.absent) {
      SCOPED_TRACE(seq);
      EXPECT_EQ(history.Get(seq), nullptr);
    }
    EXPECT_EQ(history.size(), c.present.size());
  }
}

TEST(PacketHistoryTest, APutReplacesTheSameSequenceNumber) {
  PacketHistory history;
  history.Put(RtpPacket(1, 7, 10), 7, kT0);
  history.Get(7)->resent_at = kT0 + 5ms;
  history.Put(RtpPacket(1, 7, 20), 7, kT0 + 10ms);
  const StoredPacket* got = history.Get(7);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->bytes, RtpPacket(1, 7, 20));
  EXPECT_EQ(got->sent_at, kT0 + 10ms);
  EXPECT_FALSE(got->resent_at.has_value());
}

TEST(PacketHistoryTest, CapacityIsClamped) {
  EXPECT_EQ(PacketHistory({.capacity = 0}).capacity(), 1u);
  EXPECT_EQ(PacketHistory({.capacity = 1u << 20}).capacity(), PacketHistory::kMaxCapacity);
  // At the largest capacity, half the sequence space is still kept exactly.
  PacketHistory history({.capacity = 1u << 20, .max_age = 0ms});
  for (uint32_t i = 0; i < 40000; ++i) history.Put(RtpPacket(1, uint16_t(i), 0), uint16_t(i), kT0);
  EXPECT_EQ(history.size(), PacketHistory::kMaxCapacity);
  EXPECT_NE(history.Get(uint16_t(40000 - 32768)), nullptr);
  EXPECT_EQ(history.Get(uint16_t(40000 - 32769)), nullptr);
}

}  // namespace
}  // namespace qv::rtc::nack
