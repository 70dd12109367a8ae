#include "identity/pqsession/record.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fake_clock.h"
#include "identity/pqsession/errors.h"
#include "identity/pqsession/record_testing.h"

namespace qv::pqsession {
namespace {

using namespace std::chrono_literals;

// One channel's browser-to-host pair over a fresh key source: the browser's
// sealer and the host's opener, as the two ends of a session make them.
class RecordTest : public ::testing::Test {
 protected:
  RecordTest() {
    const std::array<std::uint8_t, 32> salt{1}, ikm{2};
    keys_ = KeySource::Extract(salt, ikm).value();
  }
  std::unique_ptr<Sealer> MakeSealer(std::string channel = "input",
                                     Direction dir = Direction::kBrowserToHost) {
    return RecordTestPeer::MakeSealer(keys_, dir, std::move(channel)).value();
  }
  std::unique_ptr<Opener> MakeOpener(bool ordered, std::string channel = "input",
                                     Direction dir = Direction::kBrowserToHost) {
    return RecordTestPeer::MakeOpener(keys_, dir, std::move(channel), ordered, clock_).value();
  }
  // A record of `sealer` with the given counter in its current epoch.
  static std::string At(Sealer& sealer, std::uint64_t counter, std::string_view payload = "p") {
    RecordTestPeer::SetSealerUsage(sealer, counter, 0);
    return sealer.Seal(kRecordBinary, payload).value();
  }

  FakeClock clock_;
  std::shared_ptr<KeySource> keys_;
};

TEST_F(RecordTest, SizesAndRefusedInputs) {
  auto s = MakeSealer();
  auto o = MakeOpener(true);
  const std::string max(kMaxRecordPayload, 'm');
  auto rec = s->Seal(kRecordBinary, max).value();
  EXPECT_EQ(rec.size(), kMaxRecordPayload + 27);
  EXPECT_EQ(o->Open(rec).value().payload, max);
  auto empty = s->Seal(kRecordText, "").value();
  EXPECT_EQ(empty.size(), 27u);
  auto opened = o->Open(empty).value();
  EXPECT_EQ(opened.type, kRecordText);
  EXPECT_TRUE(opened.payload.empty());
  EXPECT_EQ(static_cast<unsigned>(empty[0]), 1u);
  EXPECT_EQ(empty.substr(2, 8), std::string("\0\0\0\0\0\0\0\x01", 8));

  const struct {
    const char* name;
    std::uint8_t type;
    std::size_t size;
    const Error& want;
  } kSeal[] = {
      {"payload too large", kRecordBinary, kMaxRecordPayload + 1, ErrPayloadTooLarge()},
      {"type 3 before size", 3, kMaxRecordPayload + 1, ErrRecordRejected()},
      {"type 0", 0, 1, ErrRecordRejected()},
  };
  for (const auto& c : kSeal) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Is(s->Seal(c.type, std::string(c.size, 'x')).error(), c.want));
  }
  // Nothing above consumed a counter: the next record is still in sequence.
  EXPECT_TRUE(o->Open(s->Seal(kRecordText, "next").value()).has_value());

  std::string good = s->Seal(kRecordText, "abc").value();
  std::string v2 = good;
  v2[0] = 2;
  EXPECT_TRUE(Is(o->Open(good.substr(0, 26)).error(), ErrRecordRejected()));
  EXPECT_TRUE(
      Is(o->Open(good + std::string(kMaxRecordPayload, '\0')).error(), ErrRecordRejected()));
  EXPECT_TRUE(Is(o->Open(v2).error(), ErrRecordRejected()));
  EXPECT_TRUE(Is(o->Open(good.substr(0, good.size() - 1)).error(), ErrRecordRejected()));
  EXPECT_TRUE(o->Open(good).has_value());
}

TEST_F(RecordTest, ExtraBytesOnlyOnTheRelayChannel) {
  auto relay = MakeSealer("relay");
  auto relay_open = MakeOpener(false, "relay");
  auto other = MakeSealer("input");
  auto other_open = MakeOpener(false, "input");
  const std::string hdr("\x14\x00", 2);
  for (std::string_view extra : {std::string_view(), std::string_view("abc")}) {
    EXPECT_TRUE(Is(relay->Seal(kRecordText, "x", extra).error(), ErrRecordRejected()));
  }
  EXPECT_TRUE(Is(other->Seal(kRecordText, "x", hdr).error(), ErrRecordRejected()));
  auto rec = relay->Seal(kRecordText, "x", hdr).value();
  EXPECT_TRUE(Is(relay_open->Open(rec, "").error(), ErrRecordRejected()));
  EXPECT_TRUE(Is(relay_open->Open(rec, "abc").error(), ErrRecordRejected()));
  EXPECT_TRUE(Is(relay_open->Open(rec, std::string("\x14\x01", 2)).error(), ErrRecordRejected()));
  EXPECT_TRUE(relay_open->Open(rec, hdr).has_value());
  auto orec = other->Seal(kRecordText, "x").value();
  EXPECT_TRUE(Is(other_open->Open(orec, hdr).error(), ErrRecordRejected()));
  EXPECT_TRUE(other_open->Open(orec).has_value());
}

TEST_F(RecordTest, AuthenticationCoversHeaderChannelAndDirection) {
  auto s = MakeSealer();
  const std::string rec = s->Seal(kRecordText, "secret").value();
  for (std::size_t i = 1; i < rec.size(); ++i) {
    SCOPED_TRACE(i);
    std::string bad = rec;
    bad[i] ^= 0x01;
    auto o = MakeOpener(false);
    EXPECT_TRUE(Is(o->Open(bad).error(), ErrRecordRejected()));
    EXPECT_EQ(o->Dropped(), 0u);
    // A failed record leaves no trace: the genuine one still opens.
    EXPECT_TRUE(o->Open(rec).has_value());
  }
  EXPECT_TRUE(Is(MakeOpener(true, "inpu")->Open(rec).error(), ErrRecordRejected()));
  EXPECT_TRUE(Is(MakeOpener(true, "input", Direction::kHostToBrowser)->Open(rec).error(),
                 ErrRecordRejected()));
}

TEST_F(RecordTest, RekeysAfterTheRecordAndByteLimits) {
  auto s = MakeSealer();
  auto o = MakeOpener(true);
  ASSERT_TRUE(o->Open(s->Seal(kRecordText, "e0").value()).has_value());
  RecordTestPeer::SetSealerUsage(*s, kRecordsPerEpoch, 0);
  auto first = s->Seal(kRecordText, "e1 c0").value();
  auto second = s->Seal(kRecordText, "e1 c1").value();
  EXPECT_EQ(static_cast<unsigned>(first[1]), 1u);
  EXPECT_EQ(first.substr(2, 8), std::string(8, '\0'));
  // A fresh ordered opener (epoch 0, expecting 0) refuses epoch 1 counter 1.
  EXPECT_TRUE(Is(MakeOpener(true)->Open(second).error(), ErrRecordRejected()));
  EXPECT_EQ(o->Open(first).value().payload, "e1 c0");
  EXPECT_EQ(o->Open(second).value().payload, "e1 c1");

  // Bytes: exactly 2^36 fits, one more byte rekeys.
  RecordTestPeer::SetSealerUsage(*s, 5, kBytesPerEpoch - 10);
  EXPECT_EQ(static_cast<unsigned>(s->Seal(kRecordText, "123456789").value()[1]), 1u);
  RecordTestPeer::SetSealerUsage(*s, 5, kBytesPerEpoch - 10);
  EXPECT_EQ(static_cast<unsigned>(s->Seal(kRecordText, "1234567890").value()[1]), 2u);
}

TEST_F(RecordTest, SealerDiesAfterTheLastEpoch) {
  auto s = MakeSealer();
  ASSERT_TRUE(RecordTestPeer::SetSealerEpoch(*s, kLastEpoch).has_value());
  EXPECT_TRUE(s->Seal(kRecordText, "255").has_value());
  RecordTestPeer::SetSealerUsage(*s, kRecordsPerEpoch, 0);
  EXPECT_TRUE(Is(s->Seal(kRecordText, "x").error(), ErrEpochsExhausted()));
  RecordTestPeer::SetSealerUsage(*s, 0, 0);  // dead stays dead
  EXPECT_TRUE(Is(s->Seal(kRecordText, "x").error(), ErrEpochsExhausted()));
}

TEST_F(RecordTest, OrderedOpenerRefusesRepeatsGapsAndSkips) {
  auto s = MakeSealer();
  auto o = MakeOpener(true);
  auto r0 = s->Seal(kRecordText, "0").value();
  auto r1 = s->Seal(kRecordText, "1").value();
  auto r2 = s->Seal(kRecordText, "2").value();
  ASSERT_TRUE(o->Open(r0).has_value());
  EXPECT_TRUE(Is(o->Open(r0).error(), ErrRecordRejected()));
  EXPECT_TRUE(Is(o->Open(r2).error(), ErrRecordRejected()));
  EXPECT_TRUE(o->Open(r1).has_value());
  EXPECT_TRUE(o->Open(r2).has_value());
  ASSERT_TRUE(RecordTestPeer::SetSealerEpoch(*s, 2).has_value());
  EXPECT_TRUE(Is(o->Open(s->Seal(kRecordText, "skip").value()).error(), ErrRecordRejected()));
  EXPECT_EQ(o->Dropped(), 0u);
}

TEST_F(RecordTest, UnorderedWindowEdge) {
  auto s = MakeSealer();
  auto o = MakeOpener(false);
  const auto r976 = At(*s, 976), r977 = At(*s, 977), r2000 = At(*s, 2000), r1999 = At(*s, 1999);
  ASSERT_TRUE(o->Open(r2000).has_value());
  EXPECT_TRUE(Is(o->Open(r976).error(), ErrRecordDropped()));
  EXPECT_EQ(o->Dropped(), 1u);
  EXPECT_TRUE(o->Open(r977).has_value());
  EXPECT_TRUE(Is(o->Open(r977).error(), ErrRecordDropped()));
  EXPECT_TRUE(o->Open(r1999).has_value());
  EXPECT_TRUE(Is(o->Open(r2000).error(), ErrRecordDropped()));
  EXPECT_EQ(o->Dropped(), 3u);
  // Moving the top by 70 shifts the map across a word boundary: 1999 and
  // 977 (now 1093 below top) are remembered or too old as they should be.
  const auto r2070 = At(*s, 2070);
  ASSERT_TRUE(o->Open(r2070).has_value());
  EXPECT_TRUE(Is(o->Open(r1999).error(), ErrRecordDropped()));
  EXPECT_TRUE(o->Open(At(*s, 2000 - 1)).error().SameAs(ErrRecordDropped()));
  EXPECT_TRUE(o->Open(At(*s, 1998)).has_value());
  // A jump past the whole window clears it.
  ASSERT_TRUE(o->Open(At(*s, 5000)).has_value());
  EXPECT_TRUE(o->Open(At(*s, 4000)).has_value());
  EXPECT_TRUE(Is(o->Open(At(*s, 3976)).error(), ErrRecordDropped()));
}

TEST_F(RecordTest, UnorderedWindowMatchesASetModel) {
  auto s = MakeSealer();
  auto o = MakeOpener(false);
  std::set<std::uint64_t> accepted;
  std::uint64_t top = 0;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 3000; ++i) {
    seed = seed * 1103515245u + 12345u;
    std::uint64_t c = (i / 2) + (seed >> 16) % 1500;  // drifts upward, with repeats
    const bool want = accepted.empty() || (c > top || (top - c < 1024 && !accepted.count(c)));
    SCOPED_TRACE(c);
    auto got = o->Open(At(*s, c));
    ASSERT_EQ(got.has_value(), want);
    if (want) {
      accepted.insert(c);
      top = std::max(top, c);
    }
  }
}

TEST_F(RecordTest, UnorderedPreviousEpochGrace) {
  auto s = MakeSealer();
  auto o = MakeOpener(false);
  std::vector<std::string> old;
  for (int i = 0; i < 1100; ++i) old.push_back(s->Seal(kRecordText, "old").value());
  ASSERT_TRUE(o->Open(old[0]).has_value());
  // Epoch 2 before any record of epoch 1 is too far ahead.
  auto s2 = MakeSealer();
  ASSERT_TRUE(RecordTestPeer::SetSealerEpoch(*s2, 2).has_value());
  EXPECT_TRUE(Is(o->Open(s2->Seal(kRecordText, "e2").value()).error(), ErrRecordDropped()));
  EXPECT_EQ(o->Dropped(), 1u);

  RecordTestPeer::SetSealerUsage(*s, kRecordsPerEpoch, 0);
  ASSERT_TRUE(o->Open(s->Seal(kRecordText, "new").value()).has_value());
  // 1024 records of epoch 0 still pass, the next is dropped.
  for (int i = 1; i <= 1024; ++i) {
    ASSERT_TRUE(o->Open(old[i]).has_value()) << i;
  }
  EXPECT_TRUE(Is(o->Open(old[1025]).error(), ErrRecordDropped()));

  // The time limit, on a second opener.
  auto o2 = MakeOpener(false);
  ASSERT_TRUE(o2->Open(old[0]).has_value());
  auto s3 = MakeSealer();
  RecordTestPeer::SetSealerUsage(*s3, kRecordsPerEpoch, 0);
  ASSERT_TRUE(o2->Open(s3->Seal(kRecordText, "new").value()).has_value());
  clock_.Advance(2s);
  EXPECT_TRUE(o2->Open(old[1]).has_value());
  clock_.Advance(1ms);
  EXPECT_TRUE(Is(o2->Open(old[2]).error(), ErrRecordDropped()));
  EXPECT_EQ(o2->Dropped(), 1u);
}

TEST_F(RecordTest, ConcurrentSealersKeepCountersUnique) {
  std::shared_ptr<Sealer> s = MakeSealer();
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<std::string>> out(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) out[t].push_back(s->Seal(kRecordText, "c").value());
      });
    }
  }
  // Sorted by counter, the records form one gapless ordered stream.
  std::map<std::string, std::string> by_counter;
  for (const auto& list : out) {
    for (const auto& rec : list) by_counter.emplace(rec.substr(2, 8), rec);
  }
  auto o = MakeOpener(true);
  std::set<std::string> counters;
  for (const auto& [counter, rec] : by_counter) {
    counters.insert(counter);
    ASSERT_TRUE(o->Open(rec).has_value());
  }
  EXPECT_EQ(counters.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace qv::pqsession
