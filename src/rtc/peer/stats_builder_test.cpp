#include "rtc/peer/stats_builder.h"

#include <gtest/gtest.h>

namespace qv::rtc::peer {
namespace {

using namespace std::chrono_literals;

StatsSnapshot Connected() {
  StatsSnapshot s;
  s.timestamp_ms = 1000;
  s.transport.ice_state = "connected";
  s.transport.dtls_state = "connected";
  s.transport.dtls_version = "FEFD";
  s.transport.bytes_sent = 5000;
  s.transport.bytes_received = 700;
  s.transport.selected_pair = ice::SelectedPair{.local = {.type = "host",
                                                          .address = "198.18.0.1",
                                                          .port = 4000,
                                                          .protocol = "udp",
                                                          .relay_protocol = ""},
                                                .remote = {.type = "prflx",
                                                           .address = "198.18.0.2",
                                                           .port = 5000,
                                                           .protocol = "udp",
                                                           .relay_protocol = ""}};
  s.srtp_cipher = "AEAD_AES_128_GCM";
  stats::Candidate local;
  local.id = stats::CandidateId(false, "198.18.0.1", 4000, "udp", "host");
  local.address = "198.18.0.1";
  local.port = 4000;
  local.protocol = "udp";
  local.candidate_type = "host";
  local.priority = 7;
  s.local_candidates = {local};
  CodecParameters h264;
  h264.mime_type = "video/H264";
  h264.clock_rate = 90000;
  h264.fmtp = "packetization-mode=1";
  h264.payload_type = 41;
  media::OutboundRtpStats sent;
  sent.ssrc = 1234;
  sent.packets_sent = 10;
  sent.bytes_sent = 9000;
  s.senders = {
      StatsSnapshot::Sender{.kind = MediaKind::kVideo, .mid = "0", .sent = sent, .codec = h264}};
  media::RemoteInboundRtpStats remote;
  remote.ssrc = 1234;
  remote.jitter = 900;
  remote.round_trip_time = 20ms;
  s.remote_inbound = {remote};
  s.target_bitrate_bps = 2'000'000;
  s.consent.requests_sent = 3;
  s.consent.responses_received = 2;
  s.consent.round_trip_time = 5ms;
  return s;
}

TEST(StatsBuilderTest, EntriesReferToEachOther) {
  const stats::Report report = BuildReport(Connected());
  EXPECT_EQ(report.timestamp_ms, 1000);
  const auto outbound = report.All<stats::OutboundRtp>();
  ASSERT_EQ(outbound.size(), 1u);
  const auto* codec = report.Get<stats::Codec>(outbound[0]->codec_id);
  ASSERT_NE(codec, nullptr);
  EXPECT_EQ(codec->payload_type, 41);
  EXPECT_EQ(codec->sdp_fmtp_line, "packetization-mode=1");
  EXPECT_EQ(outbound[0]->target_bitrate, 2e6);
  const auto* remote = report.Get<stats::RemoteInboundRtp>(outbound[0]->remote_id);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->local_id, outbound[0]->id);
  EXPECT_DOUBLE_EQ(remote->jitter, 0.01);  // 900 ticks at 90 kHz

  const auto transports = report.All<stats::Transport>();
  ASSERT_EQ(transports.size(), 1u);
  EXPECT_EQ(transports[0]->srtp_cipher, "AEAD_AES_128_GCM");
  const auto* pair = report.Get<stats::CandidatePair>(transports[0]->selected_candidate_pair_id);
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->state, "succeeded");
  EXPECT_EQ(pair->requests_sent, 3u);
  const auto* local = report.LocalCandidate(pair->local_candidate_id);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->priority, 7u) << "the recorded candidate, not a copy";
  // The remote was never signalled: it is listed as the agent saw it.
  const auto* remote_candidate = report.RemoteCandidate(pair->remote_candidate_id);
  ASSERT_NE(remote_candidate, nullptr);
  EXPECT_EQ(remote_candidate->candidate_type, "prflx");
  EXPECT_EQ(report.All<stats::Candidate>().size(), 2u);
}

TEST(StatsBuilderTest, PairRoundTripAndStateFollowTheSnapshot) {
  const struct {
    const char* name;
    std::optional<std::chrono::microseconds> media_rtt;
    std::optional<std::chrono::microseconds> consent_rtt;
    std::string ice_state;
    std::optional<double> want_rtt;
    std::string want_state;
  } kCases[] = {
      {"media reports measure the path", 20ms, 5ms, "connected", 0.02, "succeeded"},
      {"consent checks without media", std::nullopt, 5ms, "connected", 0.005, "succeeded"},
      {"a zero media measurement is none", 0ms, 5ms, "connected", 0.005, "succeeded"},
      {"nothing measured", std::nullopt, std::nullopt, "connected", std::nullopt, "succeeded"},
      {"failed", std::nullopt, std::nullopt, "failed", std::nullopt, "failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StatsSnapshot s = Connected();
    s.media_round_trip_time = c.media_rtt;
    s.consent.round_trip_time = c.consent_rtt;
    s.transport.ice_state = c.ice_state;
    const stats::Report report = BuildReport(s);
    const auto pairs = report.All<stats::CandidatePair>();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0]->current_round_trip_time, c.want_rtt);
    EXPECT_EQ(pairs[0]->state, c.want_state);
    EXPECT_EQ(pairs[0]->nominated, c.want_state == "succeeded");
  }
  StatsSnapshot none = Connected();
  none.transport.selected_pair.reset();
  const stats::Report report = BuildReport(none);
  EXPECT_TRUE(report.All<stats::CandidatePair>().empty());
  EXPECT_TRUE(report.All<stats::Transport>()[0]->selected_candidate_pair_id.empty());
}

}  // namespace
}  // namespace qv::rtc::peer
