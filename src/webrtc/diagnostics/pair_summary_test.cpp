#include "webrtc/diagnostics/pair_summary.h"

#include <gtest/gtest.h>

namespace qv::webrtc::diagnostics {
namespace {

namespace stats = rtc::peer::stats;

stats::Candidate LanCand(std::string id, bool remote, std::string type, std::string address) {
  stats::Candidate c;
  c.id = std::move(id);
  c.remote = remote;
  c.address = std::move(address);
  c.port = 5000;
  c.protocol = "udp";
  c.candidate_type = std::move(type);
  return c;
}

stats::CandidatePair LanPair(std::string id, std::string local, std::string remote,
                             std::string state) {
  stats::CandidatePair p;
  p.id = std::move(id);
  p.local_candidate_id = std::move(local);
  p.remote_candidate_id = std::move(remote);
  p.state = std::move(state);
  return p;
}

TEST(PairSummaryTest, SamePrivateLan) {
  const struct {
    std::string_view a, b;
    bool want;
  } kCases[] = {
      {"192.168.1.5", "192.168.1.77", true},     {"192.168.1.5", "192.168.2.5", false},
      {"10.0.0.1", "10.0.0.254", true},          {"10.0.0.1", "10.0.1.1", false},
      {"172.16.4.1", "172.16.4.9", true},        {"172.31.4.1", "172.31.4.9", true},
      {"172.32.4.1", "172.32.4.9", false},  // outside 172.16/12
      {"172.15.4.1", "172.15.4.9", false},       {"198.18.0.1", "198.18.0.2", false},
      {"127.0.0.1", "127.0.0.2", false},         {"fd00:1:2:3::1", "fd00:1:2:3::9", true},
      {"fc00:1:2:3::1", "fc00:1:2:4::1", false},  // the first eight bytes differ
      {"2001:db8::1", "2001:db8::2", false},     {"192.168.1.5", "fd00::1", false},
      {"a.local", "192.168.1.5", false},         {"", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " " + std::string(c.b));
    EXPECT_EQ(SamePrivateLan(c.a, c.b), c.want);
    EXPECT_EQ(SamePrivateLan(c.b, c.a), c.want);
  }
}

TEST(PairSummaryTest, CountsStatesAndNamesTheSelectedPair) {
  stats::Report r;
  r.entries = {
      LanCand("L1", false, "host", "192.168.1.5"), LanCand("L2", false, "relay", "198.18.2.1"),
      LanCand("R1", true, "host", "192.168.1.9"),  LanCand("R2", true, "srflx", "198.18.1.2"),
      LanPair("P1", "L1", "R1", "failed"),         LanPair("P2", "L2", "R2", "succeeded"),
      LanPair("P3", "L1", "R2", "in-progress"),    LanPair("P4", "L2", "R1", "frozen"),
      LanPair("P5", "L1", "R1", "waiting")};
  EXPECT_EQ(PairSummaryLine("checking", r),
            "[ICE] pairs reason=checking total=5 checked=3 succeeded=1 failed=1 in_progress=1 "
            "waiting=2 selected=none");
  stats::Transport t;
  t.id = "T";
  t.selected_candidate_pair_id = "P2";
  r.entries.push_back(t);
  EXPECT_EQ(PairSummaryLine("connected", r),
            "[ICE] pairs reason=connected total=5 checked=3 succeeded=1 failed=1 in_progress=1 "
            "waiting=2 selected=local:relay/udp remote:srflx/udp");
  EXPECT_EQ(PairSummaryLine("closed", stats::Report{}),
            "[ICE] pairs reason=closed total=0 checked=0 succeeded=0 failed=0 in_progress=0 "
            "waiting=0 selected=none");
}

TEST(PairSummaryTest, LanPathNeedsTwoHostCandidatesOnOneLan) {
  const struct {
    const char* name;
    stats::Candidate local, remote;
    bool want;
  } kCases[] = {
      {"hosts on one /24", LanCand("L", false, "host", "192.168.1.5"),
       LanCand("R", true, "host", "192.168.1.9"), true},
      {"hosts on two LANs", LanCand("L", false, "host", "192.168.1.5"),
       LanCand("R", true, "host", "192.168.7.9"), false},
      {"a relayed side", LanCand("L", false, "relay", "192.168.1.5"),
       LanCand("R", true, "host", "192.168.1.9"), false},
      {"a reflexive side", LanCand("L", false, "host", "192.168.1.5"),
       LanCand("R", true, "srflx", "192.168.1.9"), false},
      {"public hosts", LanCand("L", false, "host", "198.18.0.5"),
       LanCand("R", true, "host", "198.18.0.9"), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    stats::Report r;
    r.entries = {c.local, c.remote, LanPair("P", "L", "R", "failed")};
    EXPECT_EQ(LanPathPossible(r), c.want);
  }
  // Candidates that no pair joins say nothing.
  stats::Report unpaired;
  unpaired.entries = {LanCand("L", false, "host", "192.168.1.5"),
                      LanCand("R", true, "host", "192.168.1.9")};
  EXPECT_FALSE(LanPathPossible(unpaired));
}

}  // namespace
}  // namespace qv::webrtc::diagnostics
