#include "rtc/peer/stats_builder.h"

#include <fmt/format.h>

#include <algorithm>

namespace qv::rtc::peer {

std::string_view SrtpCipherName(dtls::SrtpProfile profile) {
  switch (profile) {
    case dtls::SrtpProfile::kAes128CmSha1_80:
      return "AES_CM_128_HMAC_SHA1_80";
    case dtls::SrtpProfile::kAes128CmSha1_32:
      return "AES_CM_128_HMAC_SHA1_32";
    case dtls::SrtpProfile::kAeadAes128Gcm:
      return "AEAD_AES_128_GCM";
    case dtls::SrtpProfile::kAeadAes256Gcm:
      return "AEAD_AES_256_GCM";
    case dtls::SrtpProfile::kNone:
      break;
  }
  return "";
}

namespace {

double Seconds(std::chrono::microseconds d) { return std::chrono::duration<double>(d).count(); }

// Media: a codec entry per payload type in use, an outbound entry per sender
// that has sent, and what the remote reported on it.
void AddMedia(const StatsSnapshot& s, stats::Report& report) {
  std::optional<double> target;
  if (s.target_bitrate_bps && *s.target_bitrate_bps > 0)
    target = static_cast<double>(*s.target_bitrate_bps);
  std::vector<std::string> codec_ids;
  for (const auto& sender : s.senders) {
    const auto& sent = sender.sent;
    const std::string kind(MediaKindText(sender.kind));
    const char letter = sender.kind == MediaKind::kAudio ? 'A' : 'V';
    stats::OutboundRtp out;
    out.id = fmt::format("OT01{}{}", letter, sent.ssrc);
    out.ssrc = sent.ssrc;
    out.kind = kind;
    out.mid = sender.mid;
    out.transport_id = kTransportId;
    if (sender.codec) {
      out.codec_id = fmt::format("CO{}_{}", kTransportId, sender.codec->payload_type);
      if (std::ranges::find(codec_ids, out.codec_id) == codec_ids.end()) {
        codec_ids.push_back(out.codec_id);
        report.entries.emplace_back(stats::Codec{.id = out.codec_id,
                                                 .transport_id = kTransportId,
                                                 .payload_type = sender.codec->payload_type,
                                                 .mime_type = sender.codec->mime_type,
                                                 .clock_rate = sender.codec->clock_rate,
                                                 .channels = sender.codec->channels,
                                                 .sdp_fmtp_line = sender.codec->fmtp});
      }
    }
    out.packets_sent = sent.packets_sent;
    out.bytes_sent = sent.bytes_sent;
    out.header_bytes_sent = sent.header_bytes_sent;
    out.frames_sent = sent.frames_sent;
    out.nack_count = sent.nack_count;
    out.pli_count = sent.pli_count;
    out.fir_count = sent.fir_count;
    out.retransmitted_packets_sent = sent.retransmitted_packets_sent;
    out.retransmitted_bytes_sent = sent.retransmitted_bytes_sent;
    out.target_bitrate = target;
    const auto remote =
        std::ranges::find(s.remote_inbound, sent.ssrc, &media::RemoteInboundRtpStats::ssrc);
    if (remote != s.remote_inbound.end()) {
      stats::RemoteInboundRtp in;
      in.id = fmt::format("RI{}{}", letter, sent.ssrc);
      in.ssrc = sent.ssrc;
      in.kind = kind;
      in.transport_id = kTransportId;
      in.codec_id = out.codec_id;
      in.local_id = out.id;
      in.packets_lost = remote->packets_lost;
      in.fraction_lost = remote->fraction_lost;
      const uint32_t rate = sender.codec ? sender.codec->clock_rate : 0;
      in.jitter = rate > 0 ? static_cast<double>(remote->jitter) / rate : 0;
      if (remote->round_trip_time) in.round_trip_time = Seconds(*remote->round_trip_time);
      in.total_round_trip_time = Seconds(remote->total_round_trip_time);
      in.round_trip_time_measurements = remote->round_trip_time_measurements;
      out.remote_id = in.id;
      report.entries.emplace_back(std::move(in));
    }
    report.entries.emplace_back(std::move(out));
  }
}

// The candidate the agent reports for the selected pair, added to the list
// when it was not recorded (a remote one may be peer-reflexive, and only the
// agent knows a relay's protocol); its id.
std::string Upsert(std::vector<stats::Candidate>& list, bool remote,
                   const ice::CandidateInfo& info) {
  const std::string id =
      stats::CandidateId(remote, info.address, info.port, info.protocol, info.type);
  auto it = std::ranges::find(list, id, &stats::Candidate::id);
  if (it == list.end()) {
    list.push_back(stats::Candidate{.id = id,
                                    .remote = remote,
                                    .transport_id = kTransportId,
                                    .address = info.address,
                                    .port = info.port,
                                    .protocol = info.protocol,
                                    .candidate_type = info.type,
                                    .relay_protocol = {},
                                    .url = {},
                                    .priority = 0});
    it = std::prev(list.end());
  }
  if (!info.relay_protocol.empty()) it->relay_protocol = info.relay_protocol;
  return id;
}

}  // namespace

stats::Report BuildReport(const StatsSnapshot& s) {
  stats::Report report;
  report.timestamp_ms = s.timestamp_ms;
  AddMedia(s, report);

  // ICE: libnice shows only the pair it selected, so that is the one pair
  // listed.
  std::vector<stats::Candidate> locals = s.local_candidates;
  std::vector<stats::Candidate> remotes = s.remote_candidates;
  const TransportStats& transport = s.transport;
  stats::Transport entry;
  entry.id = kTransportId;
  entry.ice_state = transport.ice_state;
  entry.dtls_state = transport.dtls_state;
  entry.tls_version = transport.dtls_version;
  entry.srtp_cipher = s.srtp_cipher;
  entry.bytes_sent = transport.bytes_sent;
  entry.bytes_received = transport.bytes_received;
  if (transport.selected_pair) {
    const ice::SelectedPair& selected = *transport.selected_pair;
    stats::CandidatePair pair;
    pair.local_candidate_id = Upsert(locals, false, selected.local);
    pair.remote_candidate_id = Upsert(remotes, true, selected.remote);
    pair.id = stats::CandidatePairId(pair.local_candidate_id, pair.remote_candidate_id);
    pair.transport_id = kTransportId;
    const bool failed = transport.ice_state == "failed";
    pair.state = failed ? "failed" : "succeeded";
    pair.nominated = !failed;
    pair.bytes_sent = transport.bytes_sent;
    pair.bytes_received = transport.bytes_received;
    pair.requests_sent = s.consent.requests_sent;
    pair.responses_received = s.consent.responses_received;
    // The media's reports measure the path the media takes; without them the
    // consent checks do.
    if (s.media_round_trip_time && s.media_round_trip_time->count() > 0) {
      pair.current_round_trip_time = Seconds(*s.media_round_trip_time);
    } else if (s.consent.round_trip_time) {
      pair.current_round_trip_time = Seconds(*s.consent.round_trip_time);
    }
    entry.selected_candidate_pair_id = pair.id;
    report.entries.emplace_back(std::move(pair));
  }
  for (auto& c : locals) report.entries.emplace_back(std::move(c));
  for (auto& c : remotes) report.entries.emplace_back(std::move(c));
  report.entries.emplace_back(std::move(entry));
  return report;
}

}  // namespace qv::rtc::peer
