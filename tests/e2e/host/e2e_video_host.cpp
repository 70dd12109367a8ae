// The host side of the end-to-end video test: answers the viewer's offer
// through the dev service's relay with a send-only video transceiver (VP8 or
// H.264, whichever the offer prefers) fed by a synthetic pattern, and forces
// a key frame on every PLI or FIR.
//
//   qv_e2e_video_host --signal ws://127.0.0.1:<port>/signal?room=<id>&role=host
//
// The pattern: moving colour bars under a strip of 16 black or white blocks
// that spell the frame counter (most significant bit left), big enough to
// survive compression so the page can read it back from the decoded picture.
//
// On the viewer's "control_reliable" channel the host reports, as JSON text:
//   {"t":"f","n":<counter>,"ts":<wall-clock ms when captured>} per frame;
//   {"t":"s",...} twice a second: frames, key frames, PLIs, FIRs, NACKs seen,
//     packets the loss stage dropped, the sender's outbound statistics and
//     the congestion estimator's statistics.
// It takes {"t":"burst","ms":<n>}: drop every new video packet for n ms, and
// every retransmission of those, so that the receiver has to ask for a key
// frame. Outside a burst one in every --drop-every (default 50) new packets
// is dropped (never a retransmission), so the NACK repair path is exercised.
//
// Relay messages: offer, candidate, end-of-candidates, bye and peer-left
// (close and exit 0). SIGTERM and SIGINT close and exit 0.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "host_kit.h"
#include "rtc/media/default_interceptors.h"
#include "rtc/peer/peer_connection.h"
#include "rtc/peer/sample_track.h"
#include "rtc/sdp/sdp.h"
#include "signal_client.h"
#include "video/h264/sps.h"
#include "video/h264hw/h264_hw_encoder.h"
#include "video/vp8/vp8_encoder.h"

namespace {

using namespace qv;
using namespace qv::rtc;
using namespace std::chrono_literals;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 30;

struct Host {
  std::mutex mu;  // guards channels and report
  // Shared with the stop-signal thread, which can outlive main.
  const std::shared_ptr<e2e::ExitLatch> exit = std::make_shared<e2e::ExitLatch>();
  std::atomic<bool> connected{false};
  std::unique_ptr<e2e::SignalClient> signal;
  std::unique_ptr<peer::PeerConnection> pc;
  std::shared_ptr<peer::Transceiver> video;
  std::vector<peer::CodecParameters> rows;  // the host's registered video rows
  std::vector<std::shared_ptr<peer::DataChannelSurface>> channels;
  std::shared_ptr<peer::DataChannelSurface> report;  // the viewer's control_reliable

  void Report(const json::Value& message) {
    std::shared_ptr<peer::DataChannelSurface> ch;
    {
      std::lock_guard lock(mu);
      ch = report;
    }
    if (ch && ch->state() == sctp::DataChannelState::kOpen) {
      static_cast<void>(ch->SendText(json::Write(message)));
    }
  }

  void Finish(int code) { exit->Finish(code); }

  void Send(const json::Value& message) {
    if (signal) signal->Send(json::Write(message));
  }

  void Fatal(const Error& err) {
    log::Printf("[E2E] %v", err);
    Finish(1);
  }

  // As the session does: the answer carries the viewer's own row (its
  // payload type and format parameters) of the first offered codec the host
  // has, with the host's feedback.
  void PreferOfferedRow(const std::string& sdp) {
    auto offer = sdp::Parse(sdp);
    if (!offer || !video) return;
    for (const auto& section : offer->media) {
      if (section.media != "video" || section.Mid() != video->mid()) continue;
      auto offered = section.Codecs();
      if (!offered) return;
      for (const auto& codec : *offered) {
        for (const auto& row : rows) {
          if (!peer::CodecsMatch(row, codec)) continue;
          peer::CodecParameters chosen = peer::FromSdp(codec, peer::MediaKind::kVideo);
          chosen.feedback = row.feedback;
          if (auto r = video->SetCodecPreferences({chosen}); !r) {
            log::Printf("[E2E] codec preference: %v", r.error());
            return;
          }
          log::Printf("[E2E] preferring the offered %s at payload type %d", chosen.mime_type,
                      chosen.payload_type);
          return;
        }
      }
    }
  }

  void HandleOffer(const std::string& sdp) {
    if (auto r = pc->SetRemoteDescription({jsep::SdpType::kOffer, sdp}); !r)
      return Fatal(r.error());
    PreferOfferedRow(sdp);
    auto answer = pc->CreateAnswer();
    if (!answer) return Fatal(answer.error());
    if (auto r = pc->SetLocalDescription(*answer); !r) return Fatal(r.error());
    json::Value m = json::Value::object();
    m["type"] = std::string(jsep::ToString(answer->type));
    m["sdp"] = answer->sdp;
    Send(m);
  }

  void HandleMessage(const std::string& text) {
    auto parsed = json::Parse(text, 1 << 20);
    if (!parsed || !parsed->is_object()) return;
    json::ObjectReader r(*parsed);
    const std::string type = r.String("type").value_or("");
    if (e2e::AddRelayedCandidate(*pc, type, r)) return;
    if (type == "offer") {
      HandleOffer(r.String("sdp").value_or(""));
    } else if (type == "bye" || type == "peer-left") {
      Finish(0);
    }
  }
};

constexpr int kCodeBits = 16;
constexpr int kCodeHeight = 40;

// Colour bars sliding right a few pixels per frame (so every frame differs
// and the encoder has motion to code), under the counter's block strip.
void DrawPattern(video::RGBAImage& image, uint32_t counter) {
  static constexpr uint8_t kBars[][3] = {{230, 230, 230}, {230, 230, 20}, {20, 230, 230},
                                         {20, 230, 20},   {230, 20, 230}, {230, 20, 20},
                                         {20, 20, 230},   {40, 40, 40}};
  constexpr int kBarWidth = 48;
  const int shift = static_cast<int>(counter % (kBarWidth * 8)) * 6;
  const int block = image.width / kCodeBits;
  for (int y = 0; y < image.height; ++y) {
    uint8_t* row = image.pix.data() + static_cast<size_t>(y) * image.width * 4;
    for (int x = 0; x < image.width; ++x) {
      uint8_t* p = row + static_cast<size_t>(x) * 4;
      if (y < kCodeHeight) {
        const int bit = std::min(x / block, kCodeBits - 1);
        const bool on = (counter >> (kCodeBits - 1 - bit)) & 1;
        p[0] = p[1] = p[2] = on ? 255 : 0;
      } else {
        const auto& c = kBars[((x + shift) / kBarWidth) % 8];
        p[0] = c[0];
        p[1] = c[1];
        p[2] = c[2];
      }
      p[3] = 255;
    }
  }
}

// What the loss stage did, shared with the frame loop.
struct LossState {
  int drop_every = 50;
  std::mutex mu;
  Clock::MonoTime burst_until{};                 // guarded by mu
  std::set<uint16_t> burst_dropped;              // guarded by mu
  std::unordered_map<uint32_t, int64_t> newest;  // guarded by mu: unwrapped, per SSRC
  uint64_t new_packets = 0;                      // guarded by mu
  uint64_t dropped = 0;                          // guarded by mu
  uint64_t burst_drops = 0;                      // guarded by mu
  uint64_t retransmissions = 0;                  // guarded by mu
};

// Sits below the NACK responder (so a dropped packet is still in its history
// and can be repaired) and above the pacer, which stamps the transport-wide
// numbers (so a drop leaves no hole in them). A packet whose sequence number
// is not past the newest seen is a retransmission.
class LossStage final : public media::Interceptor {
 public:
  explicit LossStage(std::shared_ptr<LossState> state) : state_(std::move(state)) {}
  std::string_view Name() const override { return "e2e-loss"; }
  media::PacketWriter BindLocalStream(const media::StreamInfo&,
                                      media::PacketWriter writer) override {
    return [this, writer = std::move(writer)](std::vector<uint8_t> packet) -> Result<void> {
      // Shorter than an RTP header: not ours to judge.
      if (packet.size() >= 12 && Drop(packet)) return {};
      return writer(std::move(packet));
    };
  }

 private:
  bool Drop(std::span<const uint8_t> packet) {
    const uint16_t seq = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
    const uint32_t ssrc =
        static_cast<uint32_t>(packet[8]) << 24 | packet[9] << 16 | packet[10] << 8 | packet[11];
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(state_->mu);
    auto [it, fresh] = state_->newest.try_emplace(ssrc, seq);
    int64_t unwrapped = seq;
    if (!fresh) {
      const int64_t newest = it->second;
      unwrapped = newest + static_cast<int16_t>(seq - static_cast<uint16_t>(newest));
      if (unwrapped <= newest) {
        ++state_->retransmissions;
        return state_->burst_dropped.contains(seq);
      }
      it->second = unwrapped;
    }
    ++state_->new_packets;
    if (now < state_->burst_until) {
      state_->burst_dropped.insert(seq);
      ++state_->burst_drops;
      return true;
    }
    if (state_->drop_every > 0 &&
        state_->new_packets % static_cast<uint64_t>(state_->drop_every) == 0) {
      ++state_->dropped;
      return true;
    }
    return false;
  }

  std::shared_ptr<LossState> state_;
};

json::Value StatToJson(const cc::StatValue& v) {
  return std::visit([](const auto& x) { return json::Value(x); }, v);
}

Result<std::unique_ptr<video::Encoder>> MakeEncoder(std::string_view mime) {
  if (mime == "video/H264") {
    video::EncoderConfig config;
    config.width = kWidth;
    config.height = kHeight;
    config.bitrate = 1'500'000;
    config.fps = kFps;
    config.h264_profile = video::H264Profile(video::kH264ProfileConstrainedBaseline);
    auto e = video::NewH264HWEncoder(config);
    if (!e) return std::unexpected(e.error());
    return std::unique_ptr<video::Encoder>(std::move(*e));
  }
  auto e = video::NewVP8Encoder(kWidth, kHeight, 1500, kFps);
  if (!e) return std::unexpected(e.error());
  return std::unique_ptr<video::Encoder>(std::move(*e));
}

double WallMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  e2e::BlockStopSignals();
  const std::string url = e2e::ArgValue(argc, argv, "--signal");
  if (url.empty()) {
    std::fprintf(stderr, "usage: %s --signal ws://127.0.0.1:<port>/signal?room=<id>&role=host\n",
                 argv[0]);
    return 2;
  }
  auto loop = ice::EventLoop::Create();
  if (!loop) {
    log::Printf("[E2E] %v", loop.error());
    return 1;
  }
  Host host;
  e2e::WatchStopSignals(host.exit);

  peer::Configuration config;
  config.loop = *loop;
  e2e::KeepToLoopback(config.ice);
  const std::vector<sdp::Feedback> feedback = {
      {"nack", std::nullopt}, {"nack", "pli"}, {"ccm", "fir"}, {"transport-cc", std::nullopt}};
  const peer::CodecParameters vp8{"video/VP8", 90000, 0, "", feedback, 96};
  const peer::CodecParameters h264{
      "video/H264",
      90000,
      0,
      "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
      feedback,
      102};
  host.rows = {vp8, h264};
  for (const auto& codec : {vp8, h264}) {
    if (auto r = config.media_engine.RegisterCodec(codec, peer::MediaKind::kVideo); !r) {
      log::Printf("[E2E] %v", r.error());
      return 1;
    }
  }
  auto loss = std::make_shared<LossState>();
  if (const std::string every = e2e::ArgValue(argc, argv, "--drop-every"); !every.empty()) {
    loss->drop_every = std::atoi(every.c_str());
  }
  media::InterceptorRegistry registry;
  // Innermost first: pacer (stamping as packets leave), loss, NACK.
  registry.Add(media::CongestionControlInterceptor());
  registry.Add(
      [loss](const media::InterceptorContext&) -> Result<std::unique_ptr<media::Interceptor>> {
        return std::make_unique<LossStage>(loss);
      });
  registry.Add(media::NackResponderInterceptor());
  config.interceptors = std::move(registry);
  std::atomic<cc::BandwidthEstimator*> estimator{nullptr};
  config.on_estimator = [&estimator](cc::BandwidthEstimator& e) { estimator = &e; };
  peer::Callbacks callbacks;
  callbacks.on_ice_candidate = [&host](const std::optional<ice::CandidateInit>& c) {
    host.Send(e2e::CandidateMessage(c));
  };
  callbacks.on_connection_state = [&host](peer::PeerState state) {
    if (state == peer::PeerState::kFailed) host.Finish(1);
    if (state == peer::PeerState::kConnected) host.connected = true;
  };
  callbacks.on_data_channel = [&host, loss](std::shared_ptr<peer::DataChannelSurface> channel) {
    if (channel->label() == "control_reliable") {
      channel->OnMessage([loss](sctp::Message message) {
        auto parsed =
            json::Parse(std::string_view(reinterpret_cast<const char*>(message.bytes.data()),
                                         message.bytes.size()),
                        1 << 16);
        if (!parsed || !parsed->is_object()) return;
        json::ObjectReader r(*parsed);
        if (r.String("t").value_or("") != "burst") return;
        const int ms = std::clamp<int>(r.Int("ms").value_or(0), 0, 5000);
        std::lock_guard lock(loss->mu);
        loss->burst_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        log::Printf("[E2E] dropping everything for %d ms", ms);
      });
    }
    std::lock_guard lock(host.mu);
    if (channel->label() == "control_reliable") host.report = channel;
    host.channels.push_back(std::move(channel));
  };
  auto pc = peer::PeerConnection::Create(std::move(config), std::move(callbacks));
  if (!pc) {
    log::Printf("[E2E] %v", pc.error());
    return 1;
  }
  host.pc = std::move(*pc);

  auto transceiver = host.pc->AddTransceiver(
      peer::MediaKind::kVideo, peer::TransceiverInit{sdp::Direction::kSendOnly, {"screen"}});
  if (!transceiver) {
    log::Printf("[E2E] %v", transceiver.error());
    return 1;
  }
  // The track names itself as the session names the screen; the viewer reads
  // these ids back from its ontrack event.
  auto track = std::make_shared<peer::StaticSampleTrack>(vp8, "video-1", "quorvane-screen-1");
  host.video = *transceiver;  // before signaling starts, so before any offer
  if (auto r = (*transceiver)->SetTrack(track); !r) {
    log::Printf("[E2E] %v", r.error());
    return 1;
  }
  std::atomic<bool> keyframe_wanted{false};
  std::atomic<uint64_t> plis{0};
  std::atomic<uint64_t> firs{0};
  std::atomic<uint64_t> nacks{0};
  std::atomic<uint64_t> nacked_packets{0};
  (*transceiver)->sender()->OnRtcp([&](const rtcp::Packet& packet) {
    if (std::holds_alternative<rtcp::Pli>(packet)) {
      ++plis;
      keyframe_wanted = true;
    } else if (std::holds_alternative<rtcp::Fir>(packet)) {
      ++firs;
      keyframe_wanted = true;
    } else if (const auto* nack = std::get_if<rtcp::Nack>(&packet)) {
      ++nacks;
      nacked_packets += nack->sequence_numbers.size();
    }
  });

  auto signal = e2e::ConnectRelay(
      url, [&host](std::string message) { host.HandleMessage(message); }, host.exit);
  if (!signal) return 1;
  host.signal = std::move(*signal);

  // Frames go out at the frame rate from the moment the peer connects until
  // the host is done, in the codec the answer settled on.
  std::unique_ptr<video::Encoder> encoder;
  std::string encoder_mime;
  video::RGBAImage image{kWidth, kHeight, std::vector<uint8_t>(size_t{4} * kWidth * kHeight)};
  int status = 0;
  uint32_t counter = 0;
  uint64_t keyframes = 0;
  constexpr auto kInterval = std::chrono::microseconds(1'000'000 / kFps);
  auto next = std::chrono::steady_clock::now();
  auto next_report = next;
  for (;;) {
    if (host.exit->WaitUntil(next)) {
      status = host.exit->Wait();
      break;
    }
    const bool send = host.connected;
    next += kInterval;
    const auto codec = (*transceiver)->NegotiatedCodec();
    if (!send || !codec) continue;
    if (!encoder || encoder_mime != codec->mime_type) {
      if (encoder) encoder->Close();
      auto made = MakeEncoder(codec->mime_type);
      if (!made) {
        log::Printf("[E2E] encoder for %s: %v", codec->mime_type, made.error());
        host.Finish(1);
        continue;
      }
      encoder = std::move(*made);
      encoder_mime = codec->mime_type;
      log::Printf("[E2E] sending %s", encoder_mime);
    }
    DrawPattern(image, counter);
    const double captured = WallMs();
    if (keyframe_wanted.exchange(false)) encoder->ForceKeyframe();
    auto encoded = encoder->Encode(image);
    if (!encoded) {
      log::Printf("[E2E] encode: %v", encoded.error());
      continue;
    }
    if (!encoded->data.empty()) {
      json::Value f = json::Value::object();
      f["t"] = "f";
      f["n"] = counter & 0xffff;
      f["ts"] = captured;
      host.Report(f);
      if (encoded->keyframe) ++keyframes;
      if (auto r = track->WriteSample({encoded->data, kInterval}); !r) {
        log::Printf("[E2E] write sample: %v", r.error());
      }
    }
    ++counter;
    if (std::chrono::steady_clock::now() >= next_report) {
      next_report += std::chrono::milliseconds(500);
      json::Value m = json::Value::object();
      m["t"] = "s";
      m["codec"] = encoder_mime;
      m["frames"] = counter;
      m["keyframes"] = keyframes;
      m["plis"] = plis.load();
      m["firs"] = firs.load();
      m["nacks"] = nacks.load();
      m["nackedPackets"] = nacked_packets.load();
      {
        std::lock_guard lock(loss->mu);
        m["newPackets"] = loss->new_packets;
        m["dropped"] = loss->dropped;
        m["burstDrops"] = loss->burst_drops;
        m["retransmissions"] = loss->retransmissions;
      }
      if (auto out = (*transceiver)->sender()->GetStats()) {
        json::Value o = json::Value::object();
        o["packetsSent"] = out->packets_sent;
        o["framesSent"] = out->frames_sent;
        o["nackCount"] = out->nack_count;
        o["pliCount"] = out->pli_count;
        o["firCount"] = out->fir_count;
        m["outbound"] = std::move(o);
      }
      if (cc::BandwidthEstimator* e = estimator.load()) {
        json::Value st = json::Value::object();
        for (const auto& [key, value] : e->GetStats()) st[key] = StatToJson(value);
        m["estimator"] = std::move(st);
      }
      host.Report(m);
    }
  }
  host.signal->Close();
  host.pc->Close();
  if (encoder) encoder->Close();
  host.channels.clear();
  log::Printf("[E2E] video host exits with %d", status);
  return status;
}
