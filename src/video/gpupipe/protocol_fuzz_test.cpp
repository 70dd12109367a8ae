// Random, truncated and mutated GPP1 input through the reader and every
// decoder, in a fixed-seed bounded loop: nothing may crash or read out of
// bounds (run under ASan), every refusal must be one of the documented
// kinds, and every acceptance must satisfy the format's limits.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "video/gpupipe/protocol.h"
#include "video/gpupipe/test_bytes.h"

namespace qv::gpupipe {
namespace {

using testing::Bytes;
using testing::LE;

class Fuzzer {
 public:
  explicit Fuzzer(std::uint64_t seed) : rng_(seed) {}

  std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  bool Coin() { return (rng_() & 1) != 0; }

  // A number that is often at or near an edge of the format.
  std::uint32_t EdgyU32() {
    constexpr std::uint32_t kEdges[] = {0,   1,    2,    7,    8,    63,         64,        160,
                                        161, 4096, 4097, 7680, 7681, 0x7FFFFFFF, 0xFFFFFFFF};
    return Coin() ? kEdges[Below(std::size(kEdges))] : static_cast<std::uint32_t>(rng_());
  }
  std::string Text() {
    const std::uint32_t n = Coin() ? Below(8) : Below(170);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(Below(256));
    return s;
  }
  // A text field whose length may lie about what follows.
  void Str(LE& b) {
    const std::string s = Text();
    if (Below(6) == 0) {
      b.U16(static_cast<std::uint16_t>(EdgyU32())).Text(s);
    } else {
      b.U16(static_cast<std::uint16_t>(s.size())).Text(s);
    }
  }

  Bytes Payload(std::uint16_t type) {
    LE b;
    switch (type) {
      case kMsgReady:
        for (int i = 0; i < 6; ++i) b.U32(EdgyU32());
        Str(b);
        Str(b);
        Str(b);
        break;
      case kMsgFrame:
        b.U64(rng_()).U32(Below(12));
        for (int i = 0; i < 8; ++i) b.U32(EdgyU32());
        b.Fill(Below(3) == 0 ? 0 : Below(300), static_cast<std::uint8_t>(Below(256)));
        break;
      case kMsgUnchanged:
        b.U64(rng_()).U32(Below(3)).U32(EdgyU32());
        break;
      case kMsgGeometry:
        b.U32(EdgyU32()).U32(EdgyU32());
        break;
      case kMsgError:
        b.U32(EdgyU32());
        Str(b);
        Str(b);
        break;
      default:
        b.Fill(Below(64), 0x5A);
        break;
    }
    return b.Take();
  }

  void Mutate(Bytes& b) {
    const std::uint32_t edits = Below(4);
    for (std::uint32_t i = 0; i < edits && !b.empty(); ++i) {
      switch (Below(4)) {
        case 0:  // flip a byte
          b[Below(static_cast<std::uint32_t>(b.size()))] ^=
              static_cast<std::uint8_t>(1 + Below(255));
          break;
        case 1:  // cut
          b.resize(Below(static_cast<std::uint32_t>(b.size()) + 1));
          break;
        case 2:  // grow
          b.insert(b.end(), Below(5), static_cast<std::uint8_t>(Below(256)));
          break;
        default:  // overwrite four bytes with an edgy number
          if (b.size() >= 4) {
            const std::uint32_t at = Below(static_cast<std::uint32_t>(b.size() - 3));
            const std::uint32_t v = EdgyU32();
            for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
          }
          break;
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

bool IsProtocol(const Error& e) { return Is(e, ErrGPUPipeProtocol()); }

void CheckDecoders(const Bytes& payload) {
  if (auto r = DecodeReady(payload)) {
    EXPECT_GE(r->out_w, 64u);
    EXPECT_LE(r->out_w, 7680u);
    EXPECT_GE(r->out_h, 64u);
    EXPECT_LE(r->out_h, 7680u);
    EXPECT_NE(r->src_w, 0u);
    EXPECT_NE(r->src_h, 0u);
    EXPECT_LE(r->adapter.size() + r->mft.size() + r->props.size(), 3 * kMaxText);
    EXPECT_EQ(24 + 6 + r->adapter.size() + r->mft.size() + r->props.size(), payload.size());
  } else {
    EXPECT_TRUE(IsProtocol(r.error())) << r.error().Text();
  }
  if (auto r = DecodeFrame(payload)) {
    EXPECT_LT(r->flags, 8u);
    EXPECT_GE(r->Data().size(), 1u);
    EXPECT_EQ(r->Data().size() + 44, payload.size());
    EXPECT_EQ(r->Key(), (r->flags & 1) != 0);
  } else {
    EXPECT_TRUE(IsProtocol(r.error())) << r.error().Text();
  }
  if (auto r = DecodeUnchanged(payload)) {
    EXPECT_EQ(payload.size(), 16u);
    EXPECT_LT(r->flags, 2u);
  } else {
    EXPECT_TRUE(IsProtocol(r.error())) << r.error().Text();
  }
  if (auto r = DecodeGeometry(payload)) {
    EXPECT_EQ(payload.size(), 8u);
  } else {
    EXPECT_TRUE(IsProtocol(r.error())) << r.error().Text();
  }
  if (auto r = DecodeError(payload)) {
    EXPECT_LE(r->stage.size(), kMaxText);
    EXPECT_LE(r->text.size(), kMaxText);
  } else {
    EXPECT_TRUE(IsProtocol(r.error())) << r.error().Text();
  }
}

TEST(ProtocolFuzzTest, MutatedStreamsAndPayloads) {
  constexpr std::uint16_t kTypes[] = {kMsgReady,    kMsgFrame, kMsgUnchanged,
                                      kMsgGeometry, kMsgError, kMsgStopped,
                                      kMsgStart,    0,         0xFFFF};
  Fuzzer f(0x6770703121);
  int accepted_messages = 0;
  for (int iter = 0; iter < 20000 && !::testing::Test::HasFailure(); ++iter) {
    // A stream of one to three messages, then mutated as a whole.
    Bytes stream;
    const std::uint32_t count = 1 + f.Below(3);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint16_t type = kTypes[f.Below(std::size(kTypes))];
      const Bytes payload = f.Payload(type);
      CheckDecoders(payload);
      Bytes mutated = payload;
      f.Mutate(mutated);
      CheckDecoders(mutated);
      const Bytes m = testing::Frame(type, f.EdgyU32(), payload);
      stream.insert(stream.end(), m.begin(), m.end());
    }
    f.Mutate(stream);

    const std::int64_t limit =
        f.Coin() ? kStartupPayloadLimit : MaxFramePayload(f.EdgyU32() % 8000, f.EdgyU32() % 8000);
    testing::MemReader r(stream, 1 + f.Below(64));
    for (;;) {
      auto m = ReadMessage(r, limit);
      if (!m) {
        const Error& e = m.error();
        EXPECT_TRUE(IsProtocol(e) || Is(e, ErrEOF()) || Is(e, ErrUnexpectedEOF())) << e.Text();
        break;
      }
      ++accepted_messages;
      EXPECT_EQ(m->payload.size(), m->header.length);
      EXPECT_LE(static_cast<std::int64_t>(m->payload.size()), limit);
      CheckDecoders(m->payload);
    }
    EXPECT_LE(r.consumed(), stream.size());
  }
  // The loop must exercise acceptance too, not only refusals.
  EXPECT_GT(accepted_messages, 1000);
}

TEST(ProtocolFuzzTest, EveryPrefixOfAValidStream) {
  Bytes stream;
  const Bytes ready = LE().U32(1920)
                          .U32(1080)
                          .U32(1280)
                          .U32(720)
                          .U32(1)
                          .U32(2)
                          .Str("a")
                          .Str("bb")
                          .Str("ccc")
                          .Take();
  Bytes frame = LE().U64(1).U32(1).Take();
  frame.resize(frame.size() + 32 + 50, 3);
  for (const auto& m : {testing::Frame(kMsgReady, 0, ready), testing::Frame(kMsgFrame, 1, frame),
                        testing::Frame(kMsgStopped, 2, {})}) {
    stream.insert(stream.end(), m.begin(), m.end());
  }
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    testing::MemReader r(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)));
    int whole = 0;
    for (;;) {
      auto m = ReadMessage(r, MaxFramePayload(1280, 720));
      if (!m) {
        // Only a cut on a message boundary ends cleanly.
        const bool on_boundary = r.consumed() == cut &&
                                 (cut == 0 || cut == 16 + ready.size() ||
                                  cut == 32 + ready.size() + frame.size() || cut == stream.size());
        EXPECT_EQ(Is(m.error(), ErrEOF()), on_boundary) << m.error().Text();
        EXPECT_TRUE(Is(m.error(), ErrEOF()) || Is(m.error(), ErrUnexpectedEOF()));
        break;
      }
      ++whole;
    }
    EXPECT_LE(whole, 3);
  }
}

}  // namespace
}  // namespace qv::gpupipe
