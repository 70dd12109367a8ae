#include "rtc/nack/responder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rtc/nack/test_util.h"

namespace qv::rtc::nack {
namespace {

using namespace std::chrono_literals;
using testing::RtpPacket;

const Timestamp kResponderT0 = Timestamp(std::chrono::seconds(1000));
constexpr uint32_t kSsrc = 0x0a0b0c0d;
constexpr size_t kPayload = 100;
constexpr size_t kPacketBytes = 12 + kPayload;

std::vector<uint16_t> Range(uint32_t first, uint32_t count) {
  std::vector<uint16_t> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(uint16_t(first + i));
  return out;
}

std::vector<uint16_t> Concat(std::vector<uint16_t> a, const std::vector<uint16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A byte budget that refuses once `bytes` are spent.
struct ByteBudget {
  size_t left = 0;
  std::vector<size_t> asked = {};
  bool Take(size_t bytes) {
    asked.push_back(bytes);
    if (bytes > left) return false;
    left -= bytes;
    return true;
  }
};

struct NackStep {
  std::chrono::milliseconds at;  // since kResponderT0
  std::vector<uint16_t> seqs;
  std::vector<uint16_t> want;  // sequence numbers resent, in order
  size_t refill = 0;           // bytes added to the budget before the step
};

TEST(ResponderTest, AnswersNacksByTheRules) {
  const struct {
    const char* name;
    std::vector<uint16_t> sent = {};  // at kResponderT0, in order
    size_t max_burst = 64;
    size_t capacity = 512;                        // sequence numbers the history keeps
    std::optional<size_t> budget = std::nullopt;  // bytes at the start; nullopt: no hook
    std::chrono::milliseconds rtt = 100ms;
    std::vector<NackStep> steps = {};
    ResponderStats want = {};
  } kCases[] = {
      {.name = "resends what it has, in the order asked",
       .sent = Range(0, 10),
       .steps = {{0ms, {5, 2, 9}, {5, 2, 9}}},
       .want = {.nacks_received = 1, .packets_requested = 3, .packets_resent = 3}},
      {.name = "unknown sequence numbers are counted missing",
       .sent = Range(0, 10),
       .steps = {{0ms, {3, 50, 60000, 10}, {3}}},
       .want = {.nacks_received = 1, .packets_requested = 4, .packets_resent = 1, .missing = 3}},
      {.name = "repeats in one NACK count once",
       .sent = Range(0, 10),
       .steps = {{0ms, {4, 4, 7, 4, 7}, {4, 7}}},
       .want = {.nacks_received = 1, .packets_requested = 2, .packets_resent = 2}},
      {.name = "not again within one RTT",
       .sent = Range(0, 10),
       .rtt = 100ms,
       .steps = {{0ms, {1}, {1}}, {50ms, {1, 2}, {2}}, {99ms, {1}, {}}, {100ms, {1, 2}, {1}}},
       .want = {.nacks_received = 4,
                .packets_requested = 6,
                .packets_resent = 3,
                .resent_within_rtt = 3}},
      {.name = "the burst is capped per NACK",
       .sent = Range(0, 20),
       .max_burst = 3,
       .steps = {{0ms, Range(0, 10), {0, 1, 2}}, {0ms, Range(3, 2), {3, 4}}},
       .want =
           {.nacks_received = 2, .packets_requested = 12, .packets_resent = 5, .over_burst = 7}},
      {.name = "missing ones do not use up the burst",
       .sent = {10, 11, 12},
       .max_burst = 2,
       .steps = {{0ms, {1, 2, 3, 10, 11, 12}, {10, 11}}},
       .want = {.nacks_received = 1,
                .packets_requested = 6,
                .packets_resent = 2,
                .missing = 3,
                .over_burst = 1}},
      {.name = "a flood beyond the budget",
       .sent = Range(0, 200),
       .max_burst = 500,
       .budget = 5 * kPacketBytes,
       .steps = {{0ms, Range(0, 200), Range(0, 5)}},
       .want = {.nacks_received = 1,
                .packets_requested = 200,
                .packets_resent = 5,
                .refused_by_budget = 195}},
      {.name = "refused packets are not marked resent",
       .sent = Range(0, 10),
       .budget = 2 * kPacketBytes,
       .steps = {{0ms, {0, 1, 2, 3}, {0, 1}}, {0ms, {0, 1, 2, 3}, {2, 3}, 2 * kPacketBytes}},
       .want = {.nacks_received = 2,
                .packets_requested = 8,
                .packets_resent = 4,
                .refused_by_budget = 2,
                .resent_within_rtt = 2}},
      {.name = "a refusal stops the rest of the NACK",
       .sent = Range(0, 10),
       .budget = kPacketBytes + kPacketBytes / 2,
       .steps = {{0ms, {0, 1, 2}, {0}}},
       .want = {.nacks_received = 1,
                .packets_requested = 3,
                .packets_resent = 1,
                .refused_by_budget = 2}},
      {.name = "across the sequence wrap",
       .sent = {65530, 65531, 65532, 65533, 65534, 65535, 0, 1, 2},
       .steps = {{0ms, {65534, 65535, 0, 1, 65529}, {65534, 65535, 0, 1}}},
       .want = {.nacks_received = 1, .packets_requested = 5, .packets_resent = 4, .missing = 1}},
      {.name = "a flood of every sequence number",
       .sent = Range(65000, 1000),
       .max_burst = 100000,
       .budget = 1000 * kPacketBytes,
       .steps = {{0ms, Range(0, 65536), Concat(Range(0, 464), Range(65488, 48))},
                 {10ms, Range(0, 65536), {}}},
       .want = {.nacks_received = 2,
                .packets_requested = 2 * 65536,
                .packets_resent = 512,
                .missing = 2 * (65536 - 512),
                .resent_within_rtt = 512}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ByteBudget budget{.left = c.budget.value_or(0)};
    ResponderOptions options;
    options.max_burst = c.max_burst;
    options.history.capacity = c.capacity;
    if (c.budget) options.budget = [&budget](size_t bytes) { return budget.Take(bytes); };
    Responder responder(options);
    responder.SetRtt(c.rtt, kResponderT0);
    for (uint16_t seq : c.sent) {
      ASSERT_TRUE(
          responder.OnPacketSent(RtpPacket(kSsrc, seq, kPayload), kResponderT0).has_value());
    }
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const NackStep& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      budget.left += step.refill;
      auto got = responder.OnNack(kSsrc, step.seqs, kResponderT0 + step.at);
      ASSERT_EQ(got.size(), step.want.size());
      for (size_t j = 0; j < got.size(); ++j) {
        EXPECT_EQ(got[j], RtpPacket(kSsrc, step.want[j], kPayload));
      }
    }
    const ResponderStats s = responder.stats();
    EXPECT_EQ(s.nacks_received, c.want.nacks_received);
    EXPECT_EQ(s.packets_requested, c.want.packets_requested);
    EXPECT_EQ(s.packets_resent, c.want.packets_resent);
    EXPECT_EQ(s.refused_by_budget, c.want.refused_by_budget);
    EXPECT_EQ(s.missing, c.want.missing);
    EXPECT_EQ(s.resent_within_rtt, c.want.resent_within_rtt);
    EXPECT_EQ(s.over_burst, c.want.over_burst);
  }
}

TEST(ResponderTest, TheInFlightGuardIsTheFastestRecentRoundTrip) {
  // The packet is resent at kResponderT0 + 10 s; the peer asks again
  // `retry` later. Round trips are measured at the given times before the
  // resend.
  struct Sample {
    std::chrono::milliseconds before;  // before the resend
    std::chrono::milliseconds rtt;
  };
  const struct {
    const char* name;
    std::vector<Sample> samples;
    std::chrono::milliseconds retry;
    bool resent;
  } kCases[] = {
      {"no sample: the default round trip", {}, 90ms, false},
      {"no sample, after the default round trip", {}, 100ms, true},
      {"a fast path, asked again after it", {{1s, 60ms}}, 70ms, true},
      {"a fast path, asked again within it", {{1s, 60ms}}, 50ms, false},
      {"one slow sample after fast ones", {{2s, 60ms}, {1s, 58ms}, {100ms, 140ms}}, 70ms, true},
      {"slow samples only", {{2s, 140ms}, {100ms, 150ms}}, 100ms, false},
      {"a fast sample older than the window", {{6s, 40ms}, {1s, 100ms}}, 70ms, false},
      {"the newest sample, however old", {{30s, 40ms}}, 50ms, true},
      {"a path that became faster", {{2s, 120ms}, {1s, 50ms}}, 60ms, true},
  };
  const Timestamp resend_at = kResponderT0 + 10s;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Responder responder;
    for (const Sample& sample : c.samples) responder.SetRtt(sample.rtt, resend_at - sample.before);
    ASSERT_TRUE(responder.OnPacketSent(RtpPacket(kSsrc, 7, kPayload), resend_at).has_value());
    const uint16_t seqs[] = {7};
    ASSERT_EQ(responder.OnNack(kSsrc, seqs, resend_at).size(), 1u);
    EXPECT_EQ(responder.OnNack(kSsrc, seqs, resend_at + c.retry).size(), c.resent ? 1u : 0u);
  }
}

TEST(ResponderTest, TheBudgetIsAskedForEachPacketsSize) {
  std::vector<size_t> asked;
  ResponderOptions options;
  options.budget = [&](size_t bytes) {
    asked.push_back(bytes);
    return true;
  };
  Responder responder(options);
  ASSERT_TRUE(responder.OnPacketSent(RtpPacket(kSsrc, 1, 10), kResponderT0).has_value());
  ASSERT_TRUE(responder.OnPacketSent(RtpPacket(kSsrc, 2, 1188), kResponderT0).has_value());
  auto got = responder.OnNack(kSsrc, std::vector<uint16_t>{2, 1}, kResponderT0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(asked, (std::vector<size_t>{1200, 22}));
}

TEST(ResponderTest, TheBudgetMayCallBackIntoTheResponder) {
  // Called without the responder's lock: a budget that reads the stats or
  // records a packet must not deadlock.
  Responder* self = nullptr;
  ResponderOptions options;
  options.budget = [&](size_t) {
    EXPECT_EQ(self->stats().nacks_received, 1u);
    EXPECT_TRUE(self->OnPacketSent(RtpPacket(kSsrc, 100), kResponderT0).has_value());
    return true;
  };
  Responder responder(options);
  self = &responder;
  ASSERT_TRUE(responder.OnPacketSent(RtpPacket(kSsrc, 1), kResponderT0).has_value());
  EXPECT_EQ(responder.OnNack(kSsrc, std::vector<uint16_t>{1}, kResponderT0).size(), 1u);
}

TEST(ResponderTest, StreamsAreKeptApart) {
  Responder responder;
  ASSERT_TRUE(responder.OnPacketSent(RtpPacket(1, 5, 10), kResponderT0).has_value());
  ASSERT_TRUE(responder.OnPacketSent(RtpPacket(2, 5, 20), kResponderT0).has_value());
  auto one = responder.OnNack(1, std::vector<uint16_t>{5}, kResponderT0);
  auto two = responder.OnNack(2, std::vector<uint16_t>{5}, kResponderT0);
  auto three = responder.OnNack(3, std::vector<uint16_t>{5}, kResponderT0);
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(one[0], RtpPacket(1, 5, 10));
  EXPECT_EQ(two[0], RtpPacket(2, 5, 20));
  EXPECT_TRUE(three.empty());
  responder.RemoveSsrc(1);
  EXPECT_TRUE(responder.OnNack(1, std::vector<uint16_t>{5}, kResponderT0 + 1s).empty());
  EXPECT_EQ(responder.stats().missing, 2u);
}

TEST(ResponderTest, RefusesWhatItCannotKeep) {
  ResponderOptions options;
  options.max_ssrcs = 2;
  Responder responder(options);
  EXPECT_TRUE(responder.OnPacketSent(RtpPacket(1, 0), kResponderT0).has_value());
  EXPECT_TRUE(responder.OnPacketSent(RtpPacket(2, 0), kResponderT0).has_value());
  auto third = responder.OnPacketSent(RtpPacket(3, 0), kResponderT0);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().Text(), "nack: no history for SSRC 3 beyond 2 streams");
  // A known stream still records.
  EXPECT_TRUE(responder.OnPacketSent(RtpPacket(1, 1), kResponderT0).has_value());

  const std::vector<uint8_t> kNotRtp[] = {
      {}, std::vector<uint8_t>(11, 0x80), std::vector<uint8_t>(40, 0x00)};
  for (const auto& bytes : kNotRtp) {
    auto r = responder.OnPacketSent(bytes, kResponderT0);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("is not RTP"), std::string::npos);
  }
}

TEST(ResponderTest, SendAndNackFromTwoThreads) {
  ResponderOptions options;
  std::atomic<size_t> budget_calls{0};
  std::atomic<size_t> budget_yes{0};
  options.budget = [&](size_t) {
    if (++budget_calls % 3 == 0) return false;
    ++budget_yes;
    return true;
  };
  Responder responder(options);
  responder.SetRtt(0us, kResponderT0);
  std::atomic<bool> done{false};
  std::atomic<uint32_t> last_sent{0};
  std::jthread sender([&] {
    for (uint32_t i = 0; i < 20000; ++i) {
      (void)responder.OnPacketSent(RtpPacket(kSsrc, uint16_t(i), 50),
                                   kResponderT0 + std::chrono::microseconds(i));
      last_sent = i;
    }
    done = true;
  });
  size_t nacks = 0;
  for (bool finished = false; !finished;) {
    // The last round runs after the sender is done, so it always finds
    // packets in the history.
    finished = done && nacks >= 100;
    // Around what was just sent, so that some is still in the history.
    const uint16_t base = uint16_t(last_sent.load() - 100);
    for (const auto& p : responder.OnNack(kSsrc, Range(base, 64), kResponderT0 + 1s)) {
      ASSERT_GE(p.size(), 12u);
      const uint16_t seq = uint16_t(p[2] << 8 | p[3]);
      EXPECT_EQ(p, RtpPacket(kSsrc, seq, 50));
    }
    ++nacks;
  }
  sender.join();
  const ResponderStats s = responder.stats();
  EXPECT_EQ(s.nacks_received, nacks);
  EXPECT_EQ(s.packets_requested, s.packets_resent + s.refused_by_budget + s.missing +
                                     s.resent_within_rtt + s.over_burst);
  EXPECT_EQ(budget_yes.load(), s.packets_resent);
  EXPECT_GT(s.packets_resent, 0u);
}

}  // namespace
}  // namespace qv::rtc::nack

namespace qv::rtc::nack {
namespace {

// A padding-only packet: no payload, the P bit and `padding` octets, the
// last one their count.
std::vector<uint8_t> PaddingPacket(uint32_t ssrc, uint16_t seq, uint8_t padding = 255) {
  std::vector<uint8_t> p = RtpPacket(ssrc, seq, 0);
  p[0] |= 0x20;
  p.resize(p.size() + padding, 0);
  p.back() = padding;
  return p;
}

TEST(ResponderTest, PaddingIsAnsweredWithoutPushingMediaOut) {
  // Ten media packets, then 3000 padding packets 0.25 ms apart (about 9 Mb/s
  // of padding): far more sequence numbers than the media history holds.
  const auto at = [](int i) { return kResponderT0 + std::chrono::microseconds(250 * i); };
  Responder responder;
  for (uint16_t seq = 100; seq < 110; ++seq) {
    ASSERT_TRUE(responder.OnPacketSent(RtpPacket(kSsrc, seq, kPayload), at(0)).has_value());
  }
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(responder.OnPacketSent(PaddingPacket(kSsrc, uint16_t(110 + i)), at(i)).has_value());
  }
  const Timestamp now = at(3000);
  const struct {
    const char* name;
    uint16_t seq;
    std::vector<uint8_t> want;  // empty: not resent
  } kCases[] = {
      {"media behind the padding", 105, RtpPacket(kSsrc, 105, kPayload)},
      // The last padding packet renumbered, with one padding octet.
      {"the first padding packet", 110, PaddingPacket(kSsrc, 110, 1)},
      {"recent padding", 3000, PaddingPacket(kSsrc, 3000, 1)},
      {"never sent", 3200, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint16_t seqs[] = {c.seq};
    auto got = responder.OnNack(kSsrc, seqs, now);
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
    // Not again within the round trip, again after it.
    EXPECT_TRUE(responder.OnNack(kSsrc, seqs, now + 10ms).empty());
    EXPECT_EQ(responder.OnNack(kSsrc, seqs, now + 120ms).size(), 1u);
  }
  // Padding older than the history's age is gone, as media would be.
  const uint16_t old[] = {110};
  EXPECT_TRUE(responder.OnNack(kSsrc, old, at(0) + 1500ms).empty());
}

TEST(ResponderTest, PaddingIsResentAsTheLostPacket) {
  // Padding carries the timestamp of the frame before it, so a run of
  // padding after a later frame carries another; a repair must be the packet
  // that was lost, timestamp included, or it cannot be told from new media.
  const auto padding_at = [](uint16_t seq, uint32_t ts, uint8_t padding) {
    std::vector<uint8_t> p = PaddingPacket(kSsrc, seq, padding);
    p[4] = uint8_t(ts >> 24);
    p[5] = uint8_t(ts >> 16);
    p[6] = uint8_t(ts >> 8);
    p[7] = uint8_t(ts);
    return p;
  };
  const struct {
    const char* name;
    uint16_t seq;
    uint32_t ts;
  } kSent[] = {
      {"after the first frame", 200, 90000},
      {"after the second frame", 202, 93000},
      {"near the timestamp's wrap", 204, 0xFFFFFF00u},
      {"the newest padding", 206, 0x12345678u},
  };
  Responder responder;
  for (const auto& c : kSent) {
    ASSERT_TRUE(responder.OnPacketSent(padding_at(c.seq, c.ts, 255), kResponderT0).has_value());
  }
  for (const auto& c : kSent) {
    SCOPED_TRACE(c.name);
    const uint16_t seqs[] = {c.seq};
    auto got = responder.OnNack(kSsrc, seqs, kResponderT0 + 5ms);
    ASSERT_EQ(got.size(), 1u);
    // Cut to its header and one padding octet, the number and timestamp kept.
    EXPECT_EQ(got[0], padding_at(c.seq, c.ts, 1));
  }
}

// A padding packet as the sender makes it: the header, a one-byte extension
// block whose elements (`elements`, whole elements) are followed by
// `ext_padding_words` words of zeros, and `padding` padding octets.
std::vector<uint8_t> PaddingWithExtensions(uint16_t profile, std::vector<uint8_t> elements,
                                           size_t ext_padding_words, uint8_t padding,
                                           size_t csrcs = 0) {
  std::vector<uint8_t> p = RtpPacket(kSsrc, 7, 0);
  p[0] |= 0x30 | uint8_t(csrcs);
  for (size_t i = 0; i < 4 * csrcs; ++i) p.push_back(uint8_t(0xc0 + i));
  elements.resize((elements.size() + 3) / 4 * 4 + 4 * ext_padding_words, 0);
  const size_t words = elements.size() / 4;
  p.insert(p.end(), {uint8_t(profile >> 8), uint8_t(profile), uint8_t(words >> 8), uint8_t(words)});
  p.insert(p.end(), elements.begin(), elements.end());
  p.resize(p.size() + padding, 0);
  p.back() = padding;
  return p;
}

TEST(ResponderTest, ShortestPaddingKeepsTheHeaderAndDropsTheFill) {
  // mid (id 1, "0") and transport-wide number (id 3, two octets), one-byte form.
  const std::vector<uint8_t> one_byte = {0x10, '0', 0x31, 0x12, 0x34};
  const std::vector<uint8_t> two_byte = {1, 1, '0', 3, 2, 0x12, 0x34};
  const struct {
    const char* name;
    std::vector<uint8_t> padding;
    std::vector<uint8_t> want;
  } kCases[] = {
      {"no extension", PaddingPacket(kSsrc, 7, 255), PaddingPacket(kSsrc, 7, 1)},
      {"one-byte elements and 240 words of fill", PaddingWithExtensions(0xBEDE, one_byte, 240, 255),
       PaddingWithExtensions(0xBEDE, one_byte, 0, 1)},
      {"two-byte elements and fill", PaddingWithExtensions(0x1000, two_byte, 17, 200),
       PaddingWithExtensions(0x1000, two_byte, 0, 1)},
      {"contributing sources stay", PaddingWithExtensions(0xBEDE, one_byte, 3, 255, 2),
       PaddingWithExtensions(0xBEDE, one_byte, 0, 1, 2)},
      {"a profile of its own is kept whole", PaddingWithExtensions(0xABCD, {1, 2, 3, 4}, 2, 255),
       PaddingWithExtensions(0xABCD, {1, 2, 3, 4}, 2, 1)},
      {"an element past the block keeps the block",
       PaddingWithExtensions(0xBEDE, {0x10, '0', 0x3f}, 0, 255),
       PaddingWithExtensions(0xBEDE, {0x10, '0', 0x3f}, 0, 1)},
      {"a block of fill alone goes", PaddingWithExtensions(0xBEDE, {}, 4, 255),
       PaddingPacket(kSsrc, 7, 1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RtpPaddingOnly(c.padding));
    const std::vector<uint8_t> got = ShortestPadding(c.padding);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(RtpPaddingOnly(got));
  }
}

TEST(ResponderTest, RepairsPaddingWithItsShortestForm) {
  // The padding the sender makes fills the MTU with extension padding; a
  // NACK for it is answered with the header and one padding octet.
  const std::vector<uint8_t> elements = {0x10, '0', 0x31, 0x12, 0x34};
  Responder responder;
  const std::vector<uint8_t> sent = PaddingWithExtensions(0xBEDE, elements, 280, 255);
  ASSERT_GT(sent.size(), 1100u);
  ASSERT_TRUE(responder.OnPacketSent(sent, kResponderT0).has_value());
  const uint16_t seqs[] = {7};
  const auto got = responder.OnNack(kSsrc, seqs, kResponderT0 + 50ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], PaddingWithExtensions(0xBEDE, elements, 0, 1));
}

TEST(ResponderTest, APacketsAgeCountsFromWhenItLeftThePacer) {
  // Media 10 and padding 20 enter the pacer at 0 and wait there; media 11
  // enters at `newest`. The NACK for 10 or 20 comes at `asked` (after their
  // loss on the way, so after they left); the history keeps a second.
  const struct {
    const char* name;
    std::optional<std::chrono::milliseconds> left;  // nullopt: never told
    std::chrono::milliseconds newest;
    std::chrono::milliseconds asked;
    bool resent;
  } kCases[] = {
      {"waited 900 ms in the queue", 900ms, 1200ms, 1300ms, true},
      {"waited 900 ms, the next a second after it left", 900ms, 2000ms, 2100ms, false},
      {"left at once, asked for 1.3 s later", 0ms, 1200ms, 1300ms, false},
      {"departures not told: aged from entering", std::nullopt, 1200ms, 1300ms, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Responder responder;
    const std::vector<uint8_t> media = RtpPacket(kSsrc, 10, kPayload);
    const std::vector<uint8_t> padding = PaddingPacket(kSsrc, 20);
    ASSERT_TRUE(responder.OnPacketSent(media, kResponderT0).has_value());
    ASSERT_TRUE(responder.OnPacketSent(padding, kResponderT0).has_value());
    if (c.left) {
      responder.OnPacketLeft(media, kResponderT0 + *c.left);
      responder.OnPacketLeft(padding, kResponderT0 + *c.left);
    }
    ASSERT_TRUE(responder.OnPacketSent(RtpPacket(kSsrc, 11, kPayload), kResponderT0 + c.newest)
                    .has_value());
    const uint16_t seqs[] = {10, 20};
    const auto got = responder.OnNack(kSsrc, seqs, kResponderT0 + c.asked);
    EXPECT_EQ(got.size(), c.resent ? 2u : 0u);
    if (c.resent && got.size() == 2) {
      EXPECT_EQ(got[0], media);
      EXPECT_EQ(got[1], PaddingPacket(kSsrc, 20, 1));
    }
  }
}

TEST(ResponderTest, TellsPaddingOnlyPacketsFromMedia) {
  std::vector<uint8_t> with_extension = PaddingPacket(kSsrc, 1, 4);
  with_extension[0] |= 0x10;
  const uint8_t extension[] = {0xbe, 0xde, 0, 1, 0x10, 0xaa, 0, 0};
  with_extension.insert(with_extension.begin() + 12, std::begin(extension), std::end(extension));
  std::vector<uint8_t> padded_media = RtpPacket(kSsrc, 1, 10);
  padded_media[0] |= 0x20;
  padded_media.insert(padded_media.end(), {0, 0, 3});
  const struct {
    const char* name;
    std::vector<uint8_t> packet;
    bool padding_only;
  } kCases[] = {
      {"padding alone", PaddingPacket(kSsrc, 1), true},
      {"padding after a header extension", with_extension, true},
      {"media with padding", padded_media, false},
      {"media", RtpPacket(kSsrc, 1, 10), false},
      {"a header alone", RtpPacket(kSsrc, 1, 0), false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(RtpPaddingOnly(c.packet), c.padding_only) << c.name;
  }
}

}  // namespace
}  // namespace qv::rtc::nack

namespace qv::rtc::nack {
namespace {

using namespace std::chrono_literals;

// One stream's packets, each leaving the pacer at once with transport-wide
// number 20000 + its offset; NACKs, repairs leaving and feedback at the
// times given; then the padding source asks whether it may pad.
struct HoleStep {
  enum Kind { kSend, kNack, kRepairLeft, kReceived };
  Kind kind;
  std::chrono::milliseconds at;
  // kSend: how many packets on from the last; kNack: the number asked;
  // kRepairLeft: the number that left again; kReceived: unused.
  uint32_t value = 0;
  // kRepairLeft: its transport-wide number (nullopt: none); kReceived: the
  // one number reported received.
  std::optional<uint16_t> transport = std::nullopt;
};

TEST(ResponderTest, HoldsPaddingWhileAnOldHoleIsOpen) {
  constexpr uint16_t kFirst = 65500;  // the stream's numbers wrap on the way
  const struct {
    const char* name;
    std::vector<HoleStep> steps;
    std::optional<uint16_t> want;  // PaddingHeldBy after the steps
    std::chrono::milliseconds asked_at = 300ms;
    bool departures = true;
  } kCases[] = {
      {.name = "no hole", .steps = {{HoleStep::kSend, 0ms, 200}}, .want = std::nullopt},
      {.name = "a hole less than the reach behind",
       .steps = {{HoleStep::kSend, 0ms, 100}, {HoleStep::kNack, 50ms, kFirst + 40}},
       .want = std::nullopt},
      {.name = "a hole the reach behind",
       .steps = {{HoleStep::kSend, 0ms, 100}, {HoleStep::kNack, 50ms, kFirst + 35}},
       .want = 64},
      {.name = "its repair in flight",
       .steps = {{HoleStep::kSend, 0ms, 100},
                 {HoleStep::kNack, 50ms, kFirst + 10},
                 {HoleStep::kRepairLeft, 55ms, kFirst + 10, 30000}},
       .want = 89},
      {.name = "its repair reported received",
       .steps = {{HoleStep::kSend, 0ms, 100},
                 {HoleStep::kNack, 50ms, kFirst + 10},
                 {HoleStep::kRepairLeft, 55ms, kFirst + 10, 30000},
                 {HoleStep::kReceived, 120ms, 0, 30000}},
       .want = std::nullopt},
      {.name = "the repair lost, the media after it received",
       .steps = {{HoleStep::kSend, 0ms, 100},
                 {HoleStep::kNack, 50ms, kFirst + 10},
                 {HoleStep::kRepairLeft, 55ms, kFirst + 10, 30000},
                 {HoleStep::kReceived, 120ms, 0, 20011},
                 {HoleStep::kReceived, 120ms, 0, 30001}},
       .want = 89},
      {.name = "the second repair received after the first was lost",
       .steps = {{HoleStep::kSend, 0ms, 100},
                 {HoleStep::kNack, 50ms, kFirst + 10},
                 {HoleStep::kRepairLeft, 55ms, kFirst + 10, 30000},
                 {HoleStep::kNack, 160ms, kFirst + 10},
                 {HoleStep::kRepairLeft, 165ms, kFirst + 10, 30007},
                 {HoleStep::kReceived, 230ms, 0, 30007}},
       .want = std::nullopt},
      {.name = "a repair without a transport-wide number: nothing will tell, so not held",
       .steps = {{HoleStep::kSend, 0ms, 100},
                 {HoleStep::kNack, 50ms, kFirst + 10},
                 {HoleStep::kRepairLeft, 55ms, kFirst + 10, std::nullopt}},
       .want = std::nullopt},
      {.name = "the oldest of two holes counts",
       .steps = {{HoleStep::kSend, 0ms, 100},
                 {HoleStep::kNack, 50ms, kFirst + 80},
                 {HoleStep::kNack, 60ms, kFirst + 20},
                 {HoleStep::kRepairLeft, 65ms, kFirst + 80, 30000},
                 {HoleStep::kReceived, 120ms, 0, 30000}},
       .want = 79},
      {.name = "media sent after the hole moves the stream on",
       .steps = {{HoleStep::kSend, 0ms, 50},
                 {HoleStep::kNack, 50ms, kFirst + 20},
                 {HoleStep::kSend, 100ms, 40}},
       .want = 69},
      {.name = "a number the history no longer has opens no hole",
       .steps = {{HoleStep::kSend, 0ms, 100}, {HoleStep::kNack, 50ms, uint16_t(kFirst - 300)}},
       .want = std::nullopt},
      {.name = "a hole asked for longer ago than the history keeps",
       .steps = {{HoleStep::kSend, 0ms, 100}, {HoleStep::kNack, 50ms, kFirst + 10}},
       .want = std::nullopt,
       .asked_at = 1100ms},
      {.name = "without departures nothing tells when it closes: not held",
       .steps = {{HoleStep::kSend, 0ms, 100}, {HoleStep::kNack, 50ms, kFirst + 10}},
       .want = std::nullopt,
       .departures = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Responder responder;
    uint16_t next = kFirst;
    for (const HoleStep& step : c.steps) {
      const Timestamp at = kResponderT0 + step.at;
      switch (step.kind) {
        case HoleStep::kSend:
          for (uint32_t i = 0; i < step.value; ++i, ++next) {
            const auto packet = RtpPacket(kSsrc, next, kPayload);
            ASSERT_TRUE(responder.OnPacketSent(packet, at).has_value());
            if (c.departures) responder.OnPacketLeft(packet, at, uint16_t(20000 + (next - kFirst)));
          }
          break;
        case HoleStep::kNack: {
          const uint16_t seq = uint16_t(step.value);
          responder.OnNack(kSsrc, {&seq, 1}, at);
          break;
        }
        case HoleStep::kRepairLeft:
          responder.OnPacketLeft(RtpPacket(kSsrc, uint16_t(step.value), kPayload), at,
                                 step.transport);
          break;
        case HoleStep::kReceived:
          responder.OnTransportReceived({&*step.transport, 1});
          break;
      }
    }
    EXPECT_EQ(responder.PaddingHeldBy(kSsrc, kResponderT0 + c.asked_at), c.want);
    EXPECT_EQ(responder.stats().padding_held, c.want ? 1u : 0u);
  }
}

}  // namespace
}  // namespace qv::rtc::nack

namespace qv::rtc::nack {
namespace {

// A NACK for a number far enough behind the newest sent comes after the
// receiver let go of the padding past it: the repair cannot join its frames.
TEST(ResponderTest, TellsANackTooLateToJoin) {
  constexpr uint16_t kFirst = 65450;  // the numbers wrap on the way
  const struct {
    const char* name;
    std::vector<uint16_t> asked;  // of 200 numbers sent from kFirst
    bool want;
  } kCases[] = {
      {"the newest", {uint16_t(kFirst + 199)}, false},
      {"111 behind", {uint16_t(kFirst + 88)}, false},
      {"112 behind", {uint16_t(kFirst + 87)}, true},
      {"one of several late", {uint16_t(kFirst + 190), uint16_t(kFirst + 20)}, true},
      {"not yet sent", {uint16_t(kFirst + 250)}, false},
      {"too old for the history: never repaired", {uint16_t(kFirst - 2000)}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Responder responder;
    for (uint16_t i = 0; i < 200; ++i) {
      ASSERT_TRUE(
          responder.OnPacketSent(RtpPacket(kSsrc, uint16_t(kFirst + i), kPayload), kResponderT0)
              .has_value());
    }
    EXPECT_EQ(responder.TooLateToJoin(kSsrc, c.asked), c.want);
    EXPECT_FALSE(responder.TooLateToJoin(kSsrc + 1, c.asked)) << "another stream";
    EXPECT_EQ(responder.stats().too_late_to_join, c.want ? 1u : 0u);
  }
}

TEST(ResponderTest, TheNacksOfOneLateBurstAskForOneKeyframe) {
  constexpr uint16_t kFirst = 65400;  // the numbers wrap on the way
  // 200 numbers sent, a NACK for kFirst + 20 (too late: a keyframe is asked
  // for, covering up to kFirst + 199), then `more` numbers sent and the
  // second NACK.
  const struct {
    const char* name;
    uint16_t more;
    std::vector<uint16_t> asked;
    bool want;
  } kCases[] = {
      {"the same number again", 0, {uint16_t(kFirst + 20)}, false},
      {"another number of the same burst", 30, {uint16_t(kFirst + 25)}, false},
      {"the newest number when the keyframe was asked", 150, {uint16_t(kFirst + 199)}, false},
      {"a number sent after the keyframe was asked", 150, {uint16_t(kFirst + 200)}, true},
      {"one covered, one not", 150, {uint16_t(kFirst + 30), uint16_t(kFirst + 210)}, true},
      {"sent after, but not yet too late", 150, {uint16_t(kFirst + 300)}, false},
      {"a mark half the number space old orders nothing", 40000, {uint16_t(kFirst + 39999)}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Responder responder;
    uint16_t next = kFirst;
    const auto send = [&](size_t n) {
      for (size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(
            responder.OnPacketSent(RtpPacket(kSsrc, next++, kPayload), kResponderT0).has_value());
      }
    };
    send(200);
    const std::vector<uint16_t> first = {uint16_t(kFirst + 20)};
    ASSERT_TRUE(responder.TooLateToJoin(kSsrc, first));
    send(c.more);
    EXPECT_EQ(responder.TooLateToJoin(kSsrc, c.asked), c.want);
    EXPECT_EQ(responder.stats().too_late_to_join, c.want ? 2u : 1u);
  }
}

}  // namespace
}  // namespace qv::rtc::nack
