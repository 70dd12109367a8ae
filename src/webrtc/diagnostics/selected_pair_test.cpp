#include "webrtc/diagnostics/selected_pair.h"

#include <gtest/gtest.h>

namespace qv::webrtc::diagnostics {
namespace {

namespace stats = rtc::peer::stats;

stats::Candidate Cand(std::string id, bool remote, std::string type, std::string relay = "",
                      std::string url = "") {
  stats::Candidate c;
  c.id = std::move(id);
  c.remote = remote;
  c.address = remote ? "198.18.1.2" : "198.18.0.2";
  c.port = remote ? 5000 : 6000;
  c.protocol = "udp";
  c.candidate_type = std::move(type);
  c.relay_protocol = std::move(relay);
  c.url = std::move(url);
  return c;
}

stats::CandidatePair Pair(std::string id, std::string local, std::string remote,
                          bool nominated = true) {
  stats::CandidatePair p;
  p.id = std::move(id);
  p.local_candidate_id = std::move(local);
  p.remote_candidate_id = std::move(remote);
  p.state = "succeeded";
  p.nominated = nominated;
  p.current_round_trip_time = 0.0125;
  return p;
}

stats::Transport Selecting(std::string pair) {
  stats::Transport t;
  t.id = "T01";
  t.selected_candidate_pair_id = std::move(pair);
  return t;
}

TEST(SelectedPairTest, SanitizesRelayUrls) {
  const struct {
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"", ""},
      {"turn://user:secret@relay.example:3478?transport=udp", "turn://relay.example:3478"},
      {"turn:user:secret@198.18.2.1:3478?transport=tcp", "turn:198.18.2.1:3478"},
      {"turns:relay.example:5349?transport=tcp#frag", "turns:relay.example:5349"},
      {"turn:relay.example:3478#x@y", "turn:relay.example:3478"},
      {"turn:198.18.2.1:3478", "turn:198.18.2.1:3478"},
      {"no-colon@host", "no-colon@host"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeRelayURL(c.in), c.want);
  }
}

TEST(SelectedPairTest, TheTransportNamesThePair) {
  stats::Report r;
  r.entries = {Selecting("CP2"),
               Pair("CP1", "L1", "R1"),
               Pair("CP2", "L2", "R1"),
               Cand("L1", false, "host"),
               Cand("L2", false, "relay", "udp", "turn:u:p@198.18.2.1:3478?transport=udp"),
               Cand("R1", true, "host")};
  const auto p = CollectSelectedPair(r);
  EXPECT_TRUE(p.available);
  EXPECT_EQ(p.pair_id, "CP2");
  EXPECT_DOUBLE_EQ(p.rtt_ms, 12.5);
  EXPECT_EQ(p.local.candidate_type, "relay");
  EXPECT_EQ(p.local.url, "turn:198.18.2.1:3478");
  EXPECT_EQ(p.remote.port, 5000);
  EXPECT_EQ(json::Write(SelectedPairJson(p)),
            R"({"available":true,"pairId":"CP2","rttMs":12.5,)"
            R"("local":{"available":true,"address":"198.18.0.2","port":6000,)"
            R"("candidateType":"relay","protocol":"udp","relayProtocol":"udp",)"
            R"("url":"turn:198.18.2.1:3478"},)"
            R"("remote":{"available":true,"address":"198.18.1.2","port":5000,)"
            R"("candidateType":"host","protocol":"udp"}})");
}

TEST(SelectedPairTest, WithoutATransportOnlyOneNominatedPairCounts) {
  stats::Report one;
  one.entries = {Pair("CP1", "L1", "R1"), Pair("CP2", "L1", "R1", /*nominated=*/false),
                 Cand("L1", false, "host"), Cand("R1", true, "srflx")};
  EXPECT_EQ(CollectSelectedPair(one).pair_id, "CP1");

  stats::Report two;
  two.entries = {Pair("CP1", "L1", "R1"), Pair("CP2", "L1", "R1")};
  const auto p = CollectSelectedPair(two);
  EXPECT_FALSE(p.available);
  EXPECT_EQ(json::Write(SelectedPairJson(p)),
            R"({"available":false,"rttMs":0,"local":{"available":false,"port":0},)"
            R"("remote":{"available":false,"port":0}})");
}

TEST(SelectedPairTest, OutcomeFollowsThePairTypes) {
  const struct {
    const char* name;
    std::string state;
    std::string local_type, relay, remote_type;
    std::string outcome, relay_protocol;
  } kCases[] = {
      {"host to host", "connected", "host", "", "host", "direct", ""},
      {"local relay over dtls", "connected", "relay", "dtls", "host", "turn_tls", "tls"},
      {"local relay over tcp", "connected", "relay", "tcp", "srflx", "turn_tcp", "tcp"},
      {"local relay over udp", "connected", "relay", "udp", "host", "turn_udp", "udp"},
      {"local relay, unknown protocol", "connected", "relay", "sctp", "host", "turn_udp", ""},
      {"remote relay only", "connected", "host", "", "relay", "turn_udp", ""},
      {"failed", "failed", "host", "", "host", "failed", ""},
      {"closed before connecting", "", "host", "", "host", "aborted", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    stats::Report r;
    r.entries = {Selecting("CP1"),
                 Pair("CP1", "L1", "R1"),
                 Cand("L1", false, c.local_type, c.relay),
                 Cand("R1", true, c.remote_type),
                 Cand("L2", false, "host"),
                 Cand("L3", false, "srflx"),
                 Cand("L4", false, "prflx")};
    const MediaOutcome o = BuildMediaOutcome(7, c.state, 1234, r);
    EXPECT_EQ(o.outcome, c.outcome);
    EXPECT_EQ(o.relay_protocol, c.relay_protocol);
    EXPECT_EQ(o.generation, 7u);
    EXPECT_EQ(o.elapsed_ms, 1234);
    EXPECT_EQ(o.gathered_host, c.local_type == "host" ? 2 : 1);
    EXPECT_EQ(o.gathered_srflx, 1);
    EXPECT_EQ(o.gathered_relay, c.local_type == "relay" ? 1 : 0);
  }
}

TEST(SelectedPairTest, OutcomeTextAndJson) {
  MediaOutcome o;
  o.generation = 3;
  o.outcome = "aborted";
  o.elapsed_ms = 40;
  o.gathered_host = 2;
  EXPECT_EQ(o.String(),
            "[ICE] outcome generation=3 outcome=aborted local=none remote=none elapsed_ms=40 "
            "gathered=host:2,srflx:0,relay:0");
  EXPECT_EQ(json::Write(MediaOutcomeJson(o)),
            R"({"generation":3,"outcome":"aborted","elapsedMs":40,"gatheredHost":2,)"
            R"("gatheredSrflx":0,"gatheredRelay":0})");
  EXPECT_EQ(BuildMediaOutcome(1, "connected", -5, {}).elapsed_ms, 0);
}

}  // namespace
}  // namespace qv::webrtc::diagnostics
