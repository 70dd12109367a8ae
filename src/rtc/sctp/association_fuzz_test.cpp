// The association fuzz entry point, built into the ordinary tests: scripted
// inputs show that the harness's header, checksum and offsets reach the
// association (a message arrives, an abort closes it), and nasty chunk
// sequences pass the entry point.
#define QV_FUZZ_NO_ENTRY_POINT
#include "rtc/sctp/association_fuzz.cc"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace qv::rtc::sctp {
namespace {

using Bytes = std::vector<uint8_t>;

// One record: chunk type, flags and value.
Bytes Chunk(uint8_t type, uint8_t flags, const Bytes& value) {
  Bytes out = {type, flags, static_cast<uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes Be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// A DATA chunk at TSN offset `tsn` on the peer's channel (stream 0),
// unordered, with PPID 53 (binary).
Bytes Data(uint32_t tsn, uint8_t be_flags, size_t payload_bytes) {
  Bytes value = Be32(tsn);
  value.insert(value.end(), {0, 0, 0, 0, 0, 0, 0, 53});
  value.insert(value.end(), payload_bytes, 0x61);
  return Chunk(0, static_cast<uint8_t>(0x04 | be_flags), value);
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kEnd = {0xff, 0, 0};

// A message of `fragments` pieces of 240 bytes, TSN offsets from 0.
Bytes Fragmented(int fragments) {
  Bytes out;
  for (int i = 0; i < fragments; ++i) {
    const uint8_t flags = (i == 0 ? 0x02 : 0) | (i == fragments - 1 ? 0x01 : 0);
    out = Join({out, Data(static_cast<uint32_t>(i), flags, 240), kEnd});
  }
  return out;
}

fuzz::Outcome Feed(const Bytes& in) { return fuzz::RunAssociation(in.data(), in.size()); }

TEST(AssociationFuzzTest, AWholeMessageReachesThePeersChannel) {
  const fuzz::Outcome out = Feed(Data(0, 0x03, 5));
  EXPECT_EQ(out.received.messages, 1u);
  EXPECT_EQ(out.received.largest, 5u);
  EXPECT_EQ(out.state, AssociationState::kConnected);
}

TEST(AssociationFuzzTest, AMessageUnderTheLimitIsReassembledOneOverItIsNot) {
  const fuzz::Outcome under = Feed(Fragmented(4));  // 960 bytes
  EXPECT_EQ(under.received.messages, 1u);
  EXPECT_EQ(under.received.largest, 960u);
  const fuzz::Outcome over = Feed(Fragmented(6));  // 1440 bytes
  EXPECT_LE(over.received.largest, fuzz::kLocalMax);
}

TEST(AssociationFuzzTest, AnAbortClosesTheAssociation) {
  EXPECT_NE(Feed(Chunk(6, 0, {})).state, AssociationState::kConnected);
}

TEST(AssociationFuzzTest, NastyChunksPassTheEntryPoint) {
  // RE-CONFIG: an outgoing reset of stream 0 at the expected sequence
  // number, and one of every stream at a stale one.
  const Bytes reset = Chunk(
      130, 0, Join({{0, 13, 0, 18}, Be32(0), Be32(0xffffffff), Be32(0xffffffff), {0, 0, 0, 0}}));
  const Bytes stale = Chunk(130, 0, Join({{0, 13, 0, 16}, Be32(0xfffffff0), Be32(0), Be32(5)}));
  const Bytes add_streams = Chunk(130, 0, Join({{0, 17, 0, 12}, Be32(0), {0xff, 0xff, 0, 0}}));
  const Bytes forward = Chunk(192, 0, Join({Be32(10), {0, 0, 0, 7}}));
  const Bytes sack = Chunk(3, 0, Join({Be32(0), Be32(65536), {0, 1, 0, 1, 0, 2, 0, 0x10}}));
  const std::vector<Bytes> kCases = {
      {},
      kEnd,
      Join({Data(0, 0x02, 240), Data(0, 0x01, 10)}),  // one TSN twice
      Join({Data(1, 0x02, 240), reset, kEnd, Data(0, 0x01, 240)}),
      Join({Data(0, 0x02, 200), kEnd, reset, kEnd, forward}),
      Join({stale, add_streams, kEnd, sack}),
      Join({Data(0x7fffffff, 0x03, 1), Data(0x80000000, 0x03, 1)}),
      Join({Chunk(0, 0x03, {}), Chunk(64, 0, {1, 2, 3}), Chunk(194, 0, Be32(3))}),
      Join({Chunk(1, 0, Bytes(16, 0)), Chunk(2, 0, Bytes(16, 0)), Chunk(10, 0, {})}),
      Join({Chunk(4, 0, {0, 1, 0, 4}), Chunk(14, 0, Bytes(250, 0xee)), Chunk(7, 0, Be32(0))}),
      Join({Data(0, 0x02, 240), Data(1, 0, 240), Data(2, 0, 240), Data(3, 0, 240), Data(4, 0, 240),
            kEnd, Chunk(6, 0, {})}),
  };
  for (const auto& in : kCases) {
    EXPECT_EQ(fuzz::FuzzAssociation(in.data(), in.size()), 0);
  }
}

}  // namespace
}  // namespace qv::rtc::sctp
