#include "rtc/rtcp/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/rtcp/reader.h"
#include "rtc/rtcp/test_util.h"

namespace qv::rtc::rtcp {
namespace {

using std::chrono::microseconds;
using testing::Bytes;

ReportBlock Block(uint32_t ssrc, int32_t lost) {
  return {.ssrc = ssrc,
          .fraction_lost = 0x40,
          .cumulative_lost = lost,
          .extended_highest_sequence = 0x0001FFFF,
          .jitter = 1234,
          .last_sr = 0xB7052000,
          .delay_since_last_sr = 0x00054000};
}

std::vector<ReportBlock> Blocks(size_t n) {
  std::vector<ReportBlock> out;
  for (size_t i = 0; i < n; ++i) out.push_back(Block(static_cast<uint32_t>(1000 + i), -1));
  return out;
}

TransportFeedback Twcc() {
  auto fb = BuildTransportFeedback(
      {.sender_ssrc = 1, .media_ssrc = 2, .feedback_packet_count = 3, .base_sequence_number = {}},
      {{{100, microseconds(1000)}, {101, microseconds(1500)}, {104, microseconds(90000)}}});
  return *fb;
}

// Every type through the writer and back: what is written is what is read,
// each packet alone and all of them in one compound datagram.
TEST(WriterTest, EveryTypeRoundTrips) {
  const struct {
    const char* name;
    Packet packet;
  } kCases[] = {
      {"SR without blocks", SenderReport{.sender_ssrc = 0xDEADBEEF,
                                         .ntp_time = 0x83AA7E8080000000,
                                         .rtp_timestamp = 90000,
                                         .packet_count = 7,
                                         .octet_count = 7000,
                                         .report_blocks = {}}},
      {"SR with 31 blocks", SenderReport{.sender_ssrc = 1, .report_blocks = Blocks(31)}},
      {"RR, cumulative lost at both 24-bit ends",
       ReceiverReport{.sender_ssrc = 2,
                      .report_blocks = {Block(5, 0x7FFFFF), Block(6, -0x800000), Block(7, 0)}}},
      {"RR without blocks", ReceiverReport{.sender_ssrc = 3, .report_blocks = {}}},
      {"SDES, CNAME lengths across every padding",
       SourceDescription{.chunks = {{1, ""},
                                    {2, "a"},
                                    {3, "ab"},
                                    {4, "abc"},
                                    {5, "abcd"},
                                    {6, std::string(255, 'x')}}}},
      {"SDES without chunks", SourceDescription{}},
      {"BYE with a reason", Bye{.ssrcs = {1, 2}, .reason = "gone"}},
      {"BYE with a 3-byte reason", Bye{.ssrcs = {1}, .reason = "abc"}},
      {"BYE alone", Bye{.ssrcs = {9}, .reason = ""}},
      {"NACK packed into entries",
       Nack{.sender_ssrc = 1, .media_ssrc = 2, .sequence_numbers = {10, 11, 26, 27, 44}}},
      {"NACK across the wrap",
       Nack{.sender_ssrc = 1, .media_ssrc = 2, .sequence_numbers = {65534, 65535, 0, 5}}},
      {"PLI", Pli{.sender_ssrc = 1, .media_ssrc = 0xCAFEBABE}},
      {"FIR with two entries",
       Fir{.sender_ssrc = 1, .media_ssrc = 0, .entries = {{0x11111111, 0}, {0x22222222, 255}}}},
      {"REMB exact", Remb{.sender_ssrc = 1, .bitrate_bps = 0x3FFFF, .ssrcs = {7, 8}}},
      {"REMB large",
       Remb{.sender_ssrc = 1, .bitrate_bps = RembRepresentable(2'500'000'000), .ssrcs = {}}},
      {"REMB zero", Remb{.sender_ssrc = 1, .bitrate_bps = 0, .ssrcs = {1}}},
      {"transport feedback", Twcc()},
  };
  std::vector<Packet> all;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(AppendPacket(c.packet, bytes).has_value());
    ASSERT_EQ(bytes.size() % 4, 0u);
    EXPECT_EQ((size_t{bytes[2]} << 8 | bytes[3]) + 1, bytes.size() / 4);
    EXPECT_EQ(bytes[0] & 0xE0, 0x80) << "version 2, no padding bit";
    auto parsed = ParseCompound(bytes);
    ASSERT_FALSE(parsed.error) << parsed.error->Text();
    ASSERT_EQ(parsed.packets.size(), 1u);
    EXPECT_EQ(parsed.packets[0], c.packet);
    all.push_back(c.packet);
  }
  auto compound = WriteCompound(all);
  ASSERT_TRUE(compound.has_value());
  auto parsed = ParseCompound(*compound);
  ASSERT_FALSE(parsed.error) << parsed.error->Text();
  EXPECT_EQ(parsed.packets, all);
  EXPECT_EQ(parsed.skipped, 0u);
}

// Round trips cannot catch a mistake made the same way in both directions;
// these bytes are laid out by hand from the RFCs.
TEST(WriterTest, WritesTheWireLayout) {
  const struct {
    const char* name;
    Packet packet;
    std::vector<uint8_t> want;
  } kCases[] = {
      {"PLI (RFC 4585 6.3.1)", Pli{.sender_ssrc = 0x01020304, .media_ssrc = 0x05060708},
       Bytes({0x81, 206, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"NACK: PID 10, BLP for 11 and 26",
       Nack{.sender_ssrc = 1, .media_ssrc = 2, .sequence_numbers = {10, 11, 26, 27}},
       Bytes({0x81, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 10, 0x80, 0x01, 0, 27, 0, 0})},
      {"FIR (RFC 5104 4.3.1)", Fir{.sender_ssrc = 1, .media_ssrc = 0, .entries = {{0xAABBCCDD, 9}}},
       Bytes({0x84, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD, 9, 0, 0, 0})},
      {"REMB 1 Mb/s: mantissa 0x3D090 exponent 2 after rounding",
       Remb{.sender_ssrc = 1, .bitrate_bps = 1'000'000, .ssrcs = {0x0A0B0C0D}},
       Bytes({0x8F, 206, 0,   5,   0, 0,    0,    1,    0,    0,    0,    0,
              'R',  'E', 'M', 'B', 1, 0x0B, 0xD0, 0x90, 0x0A, 0x0B, 0x0C, 0x0D})},
      {"RR with cumulative lost -1",
       ReceiverReport{.sender_ssrc = 9,
                      .report_blocks = {{.ssrc = 1,
                                         .fraction_lost = 0x80,
                                         .cumulative_lost = -1,
                                         .extended_highest_sequence = 0x10002,
                                         .jitter = 3,
                                         .last_sr = 4,
                                         .delay_since_last_sr = 5}}},
       Bytes({0x81, 201, 0, 7, 0, 0, 0, 9, 0, 0, 0, 1, 0x80, 0xFF, 0xFF, 0xFF,
              0,    1,   0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0,    0,    0,    5})},
      {"SDES: CNAME \"ab\", the end item, nulls to the word",
       SourceDescription{.chunks = {{0x11223344, "ab"}}},
       Bytes({0x81, 202, 0, 3, 0x11, 0x22, 0x33, 0x44, 1, 2, 'a', 'b', 0, 0, 0, 0})},
      {"BYE with reason \"x\"", Bye{.ssrcs = {7}, .reason = "x"},
       Bytes({0x81, 203, 0, 2, 0, 0, 0, 7, 1, 'x', 0, 0})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(AppendPacket(c.packet, bytes).has_value());
    EXPECT_EQ(bytes, c.want);
  }
}

TEST(WriterTest, RembRoundsDownToWhatTheWireCarries) {
  const struct {
    uint64_t in;
    uint64_t want;
  } kCases[] = {
      {0, 0},
      {0x3FFFF, 0x3FFFF},
      {0x40000, 0x40000},
      {0x40001, 0x40000},
      {1'000'001, 1'000'000},
      {~uint64_t{0}, uint64_t{0x3FFFF} << 46},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RembRepresentable(c.in), c.want);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(
        AppendPacket(Remb{.sender_ssrc = 1, .bitrate_bps = c.in, .ssrcs = {}}, bytes).has_value());
    auto parsed = ParseCompound(bytes);
    ASSERT_EQ(parsed.packets.size(), 1u);
    EXPECT_EQ(std::get<Remb>(parsed.packets[0]).bitrate_bps, c.want);
  }
}

TEST(WriterTest, RefusesWhatTheFormatCannotCarry) {
  const struct {
    const char* name;
    Packet packet;
  } kCases[] = {
      {"SR with 32 blocks", SenderReport{.report_blocks = Blocks(32)}},
      {"RR with 32 blocks", ReceiverReport{.report_blocks = Blocks(32)}},
      {"SDES with 32 chunks", SourceDescription{.chunks = std::vector<SdesChunk>(32)}},
      {"CNAME of 256 bytes", SourceDescription{.chunks = {{1, std::string(256, 'c')}}}},
      {"BYE with 32 sources", Bye{.ssrcs = std::vector<uint32_t>(32, 1), .reason = ""}},
      {"BYE reason of 256 bytes", Bye{.ssrcs = {1}, .reason = std::string(256, 'r')}},
      {"NACK without numbers", Nack{}},
      {"FIR without entries", Fir{}},
      {"REMB with 256 SSRCs", Remb{.ssrcs = std::vector<uint32_t>(256, 1)}},
      {"FIR over 65535 words", Fir{.entries = std::vector<FirEntry>(40000)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out = {1, 2, 3, 4};
    EXPECT_FALSE(AppendPacket(c.packet, out).has_value());
    EXPECT_EQ(out, Bytes({1, 2, 3, 4})) << "nothing half-written";
    const std::vector<Packet> both = {Pli{}, c.packet};
    EXPECT_FALSE(WriteCompound(both).has_value());
  }
}

}  // namespace
}  // namespace qv::rtc::rtcp
