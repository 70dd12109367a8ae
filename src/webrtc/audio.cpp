#include "webrtc/audio.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "core/format.h"
#include "core/log.h"

namespace qv::webrtc {

namespace {

// A fault inside an audio step is logged and the peer carries on without
// audio.
template <class F>
void Contained(std::string_view what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log::Printf("[AUDIO] %s panic: %s", what, e.what());
  }
}

}  // namespace

// ---- Sink ----------------------------------------------------------------------------

PeerAudioSink::PeerAudioSink(std::shared_ptr<rtc::peer::RawRtpTrack> track,
                             std::function<bool()> closed,
                             std::function<std::shared_ptr<ControlChannel>()> control,
                             std::optional<Random> random)
    : track_(std::move(track)), closed_(std::move(closed)), control_(std::move(control)) {
  if (!random) {
    unsigned char b[6] = {};
    if (RAND_bytes(b, sizeof b) != 1) {
      // The start values only need to be unpredictable to others on the
      // path; without the random source they start from the address bits.
      const auto addr = reinterpret_cast<std::uintptr_t>(this);
      std::memcpy(b, &addr, std::min(sizeof addr, sizeof b));
    }
    random = Random{.ts_base = static_cast<std::uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) |
                                                          (static_cast<std::uint32_t>(b[3]) << 24)),
                    .seq = static_cast<std::uint16_t>(b[4] | (b[5] << 8))};
  }
  ts_base_ = random->ts_base;
  seq_ = random->seq;
}

Result<void> PeerAudioSink::WriteAudioFrame(const audioworker::Frame& frame) {
  if (!track_) return Fail(Error::New("audio sink closed"));
  if (closed_ && closed_()) return Fail(Error::New("peer closed"));
  rtc::rtp::RtpPacket p;
  {
    std::lock_guard lock(mu_);
    if (started_ && frame.sample_index != next_idx_) marker_ = true;
    started_ = true;
    next_idx_ = frame.sample_index + frame.samples;
    if (frame.dtx || frame.data.empty()) {
      marker_ = true;
      return {};
    }
    p.header.marker = marker_;
    p.header.sequence_number = seq_;
    p.header.timestamp = static_cast<std::uint32_t>(frame.sample_index) + ts_base_;
    p.payload.assign(frame.data.begin(), frame.data.end());
    ++seq_;
    marker_ = false;
  }
  return track_->WriteRtp(std::move(p));
}

bool PeerAudioSink::SendAudioControl(std::string_view bytes) {
  if (closed_ && closed_()) return false;
  auto ch = control_ ? control_() : nullptr;
  if (!ch || ch->ReadyState() != ReadyState::kOpen) return false;
  return ch->Send(bytes).has_value();
}

// ---- Peer ----------------------------------------------------------------------------

PeerAudio::PeerAudio(Env env) : env_(std::move(env)) {}

AudioResolution PeerAudio::Resolve() {
  if (!env_.resolver) return {};
  try {
    return env_.resolver();
  } catch (const std::exception& e) {
    log::Printf("[AUDIO] host resolve panic: %s", e.what());
    return {};
  }
}

void PeerAudio::PrepareForOffer(std::string_view offer_sdp) {
  Contained("prepare", [&] {
    {
      std::lock_guard lock(mu_);
      if (planned_ || detached_) return;
    }
    const OfferAudio scan = ScanOfferAudio(offer_sdp);
    if (!scan.present) return;
    const AudioResolution r = Resolve();
    if (!r.granted || !r.host) {
      log::Printf("[AUDIO] offer has m=audio; answered inactive (granted=%t host=%t)", r.granted,
                  r.host != nullptr);
      return;
    }
    if (!scan.usable) {
      log::Print("[AUDIO] offer audio section has no usable opus/48000/2; answered inactive");
      return;
    }
    auto track = std::make_shared<rtc::peer::RawRtpTrack>(
        rtc::peer::CodecParameters{"audio/opus", 48000, 2, "", {}, 0}, "audio",
        std::string(kAudioStreamId));
    std::lock_guard lock(mu_);
    planned_ = true;
    planned_mid_ = scan.mid;
    track_ = std::move(track);
  });
}

void PeerAudio::AfterOfferApplied(rtc::peer::PeerSurface& pc) {
  Contained("inactive answer", [&] {
    std::shared_ptr<rtc::peer::RawRtpTrack> track;
    std::string mid;
    {
      std::lock_guard lock(mu_);
      if (planned_ && !transceiver_) {
        track = track_;
        mid = planned_mid_;
      }
    }
    const auto all = pc.GetTransceivers();
    std::shared_ptr<rtc::peer::Transceiver> ours;
    if (track) {
      for (const auto& t : all) {
        if (t->kind() == rtc::peer::MediaKind::kAudio && !t->track() && t->mid() == mid) ours = t;
      }
      if (!ours) {
        log::Printf("[AUDIO] transceiver: no audio transceiver for mid %q", mid);
      } else if (auto ok = ours->ReplaceTrack(track); !ok) {
        log::Printf("[AUDIO] transceiver: %v", ok.error());
        ours.reset();
      } else {
        ours->SetDirection(rtc::sdp::Direction::kSendOnly);
        std::lock_guard lock(mu_);
        transceiver_ = ours;
      }
    }
    for (const auto& t : all) {
      if (t->kind() != rtc::peer::MediaKind::kAudio || t == ours || t->track()) continue;
      t->SetDirection(rtc::sdp::Direction::kInactive);
    }
  });
}

void PeerAudio::FinishAfterAnswer(rtc::peer::PeerSurface& pc) {
  Contained("attach", [&] {
    std::shared_ptr<rtc::peer::RawRtpTrack> track;
    std::shared_ptr<rtc::peer::Transceiver> tr;
    {
      std::lock_guard lock(mu_);
      if (!planned_ || binding_ || detached_) return;
      track = track_;
      tr = transceiver_;
    }
    const auto mid = tr ? tr->mid() : std::nullopt;
    const auto direction = tr ? tr->current_direction() : std::nullopt;
    if (!mid || mid->empty() || direction != rtc::sdp::Direction::kSendOnly) {
      log::Printf(
          "[AUDIO] audio transceiver not matched (mid=%q direction=%s); no audio for this "
          "generation",
          mid.value_or(""), direction ? rtc::sdp::ToString(*direction) : "none");
      return;
    }
    const auto codec = tr->NegotiatedCodec();
    if (!codec) {
      log::Print("[AUDIO] audio section not negotiated; no audio for this generation");
      return;
    }
    const AudioResolution r = Resolve();
    if (!r.granted || !r.host) {
      log::Print("[AUDIO] approval no longer carries audio; track stays silent");
      return;
    }
    auto sink = std::make_shared<PeerAudioSink>(track, env_.closed, env_.control);
    auto binding = r.host->AttachAudio(sink);
    if (!binding) return;
    {
      std::lock_guard lock(mu_);
      if (!detached_) {
        binding_ = binding;
        binding.reset();
      }
    }
    if (binding) {  // the peer closed meanwhile
      binding->Detach();
      return;
    }
    log::Printf("[AUDIO] track negotiated ssrc=%d pt=%d stream=%s", tr->ssrc(), codec->payload_type,
                kAudioStreamId);
    SyncConnected(pc.ConnectionState());
  });
}

void PeerAudio::SendUnsupported(ControlChannel& ch) {
  (void)ch.Send(audiohost::AudioStateMessage("unsupported", "unsupported_os"));
}

void PeerAudio::SendUnsupportedNotice(ControlChannel& ch) {
  {
    std::lock_guard lock(mu_);
    if (binding_) return;
  }
  const AudioResolution r = Resolve();
  if (r.granted && !r.host) SendUnsupported(ch);
}

void PeerAudio::HandleControl(std::string_view raw) {
  Contained("control", [&] {
    std::shared_ptr<audiohost::AudioBinding> b;
    {
      std::lock_guard lock(mu_);
      b = binding_;
    }
    if (b) {
      b->HandleControl(raw);
      return;
    }
    if (!Resolve().granted) return;
    if (auto ch = env_.control ? env_.control() : nullptr) SendUnsupported(*ch);
  });
}

void PeerAudio::SyncConnected(rtc::peer::PeerState state) {
  std::lock_guard conn(conn_mu_);
  std::shared_ptr<audiohost::AudioBinding> b;
  {
    std::lock_guard lock(mu_);
    b = binding_;
  }
  if (b) b->SetConnected(state == rtc::peer::PeerState::kConnected);
}

void PeerAudio::Detach() {
  std::shared_ptr<audiohost::AudioBinding> b;
  {
    std::lock_guard lock(mu_);
    detached_ = true;
    b = std::move(binding_);
  }
  if (b) b->Detach();
}

std::optional<audiohost::AudioDiagnostics> PeerAudio::Diagnostics() {
  std::shared_ptr<audiohost::AudioBinding> b;
  {
    std::lock_guard lock(mu_);
    b = binding_;
  }
  return b ? b->Diagnostics() : std::nullopt;
}

bool PeerAudio::Advertised() {
  std::lock_guard lock(mu_);
  return binding_ != nullptr;
}

}  // namespace qv::webrtc
