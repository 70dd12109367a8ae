#include "webrtc/diagnostics/ice_outcome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fake_clock.h"

namespace qv::webrtc::diagnostics {
namespace {

TEST(IceOutcomeTest, ReadsRemoteCandidateLines) {
  const struct {
    std::string_view line;
    std::optional<std::string> want;  // String() with the defaults
  } kCases[] = {
      {"candidate:1 1 udp 2122260223 198.18.0.5 50000 typ host",
       "type=host protocol=udp address=198.18.0.5 port=50000 generation=0 attempt=0 "
       "ufrag_match=unknown outcome="},
      {"  1 1 UDP 2122260223 198.18.0.5 50000 typ host  ",
       "type=host protocol=UDP address=198.18.0.5 port=50000 generation=0 attempt=0 "
       "ufrag_match=unknown outcome="},
      {"candidate:1 1 udp 1 x.local 0 typ host",
       "type=host protocol=udp address=x.local port=0 generation=0 attempt=0 "
       "ufrag_match=unknown outcome="},
      {"candidate:1 1 udp 1 198.18.0.5 70000 typ srflx raddr 0.0.0.0 rport 0 typ relay",
       "type=relay protocol=udp address=198.18.0.5 port=0 generation=0 attempt=0 "
       "ufrag_match=unknown outcome="},
      {"candidate:1 1 udp 1 198.18.0.5 9 TYP host",  // "typ" is exact case
       "type= protocol=udp address=198.18.0.5 port=9 generation=0 attempt=0 "
       "ufrag_match=unknown outcome="},
      {"candidate:1 1 udp 1 198.18.0.5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    auto d = ParseRemoteCandidateDiagnostic(c.line);
    ASSERT_EQ(d.has_value(), c.want.has_value());
    if (d) {
      EXPECT_EQ(d->String(), *c.want);
    }
  }
  EXPECT_EQ(CandidateUfrag("candidate:1 1 udp 1 198.18.0.5 9 typ host ufrag AbC1 network-id 1"),
            "AbC1");
  EXPECT_EQ(CandidateUfrag("candidate:1 1 udp 1 198.18.0.5 9 typ host"), "");
}

TEST(IceOutcomeTest, AppliedUfrags) {
  EXPECT_THAT(AppliedRemoteUfrags("v=0\r\na=ice-ufrag:one\r\nm=video 9 X 96\r\n"
                                  "a=ice-ufrag:two \r\na=ice-ufrag:\r\n a=ice-ufrag:three\n"),
              ::testing::ElementsAre("one", "three", "two"));
}

TEST(IceOutcomeTest, OneOutcomePerPeer) {
  FakeClock clock;
  const auto t0 = clock.Monotonic();
  {
    OutcomeTracker t;  // connected, then failed: still connected
    t.MarkOfferApplied(t0);
    t.MarkOfferApplied(t0 + std::chrono::seconds(5));  // only the first counts
    t.NoteState("checking", t0 + std::chrono::milliseconds(100));
    t.NoteState("connected", t0 + std::chrono::milliseconds(850));
    t.NoteState("failed", t0 + std::chrono::seconds(3));
    auto p = t.TakePending();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->state, "connected");
    EXPECT_EQ(p->elapsed_ms, 850);
    EXPECT_FALSE(t.TakePending().has_value());
    EXPECT_FALSE(t.TakeFinal(t0 + std::chrono::seconds(9)).has_value());
  }
  {
    OutcomeTracker t;  // closed before connecting
    t.MarkOfferApplied(t0);
    auto f = t.TakeFinal(t0 + std::chrono::milliseconds(1234));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->state, "aborted");
    EXPECT_EQ(f->elapsed_ms, 1234);
    t.NoteState("connected", t0 + std::chrono::seconds(2));
    EXPECT_FALSE(t.TakePending().has_value());
  }
  {
    OutcomeTracker t;  // no offer ever applied
    t.NoteState("failed", t0 + std::chrono::seconds(2));
    auto f = t.TakeFinal(t0 + std::chrono::seconds(3));  // the noted state, not yet handed out
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->state, "failed");
    EXPECT_EQ(f->elapsed_ms, 0);
  }
}

}  // namespace
}  // namespace qv::webrtc::diagnostics
