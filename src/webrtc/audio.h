// The peer's half of session audio: for each offer of the viewer it plans a
// send-only Opus track in the answer (or declines the audio section), binds
// the negotiated track to the session's audio host through a sink that turns
// frames into RTP packets, hands the viewer's "audio_control" to the host,
// reports the connection state, and answers "unsupported" where the approval
// grants audio but no host exists (always, on this platform).
//
// Threads: the negotiation calls come under the peer's negotiation lock; the
// others from the peer's executor and the channels' tasks. The audio lock
// guards the plan and the binding; no host or channel call runs under it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "channels/data_channel.h"
#include "rtc/peer/peer_surface.h"
#include "rtc/peer/sample_track.h"
#include "services/audiohost/contracts.h"
#include "services/audiohost/offer.h"

namespace qv::webrtc {

// The session's audio host (or null) and whether the current approval
// counts as granting audio.
struct AudioResolution {
  std::shared_ptr<audiohost::AudioHost> host;
  bool granted = false;
};
using AudioResolver = std::function<AudioResolution()>;

inline constexpr std::string_view kAudioStreamId = "quorvane-audio";

using audiohost::OfferAudio;
using audiohost::ScanOfferAudio;

// Turns frames into RTP packets on one track: a random timestamp base and
// first sequence number; the timestamp follows the frame's sample index; the
// marker bit is set on the first packet and on the first after a gap (a
// jump of the sample index, a DTX or empty frame, which is not sent).
class PeerAudioSink final : public audiohost::AudioSink {
 public:
  struct Random {
    std::uint32_t ts_base = 0;
    std::uint16_t seq = 0;
  };
  // `closed` answers whether the peer has closed; `control` the open
  // reliable control channel or null.
  PeerAudioSink(std::shared_ptr<rtc::peer::RawRtpTrack> track, std::function<bool()> closed,
                std::function<std::shared_ptr<ControlChannel>()> control,
                std::optional<Random> random = std::nullopt);

  Result<void> WriteAudioFrame(const audioworker::Frame& frame) override;
  bool SendAudioControl(std::string_view bytes) override;

 private:
  const std::shared_ptr<rtc::peer::RawRtpTrack> track_;
  const std::function<bool()> closed_;
  const std::function<std::shared_ptr<ControlChannel>()> control_;
  std::mutex mu_;
  std::uint32_t ts_base_;       // guarded by mu_
  std::uint16_t seq_;           // guarded by mu_
  bool marker_ = true;          // guarded by mu_
  std::uint64_t next_idx_ = 0;  // guarded by mu_
  bool started_ = false;        // guarded by mu_
};

class PeerAudio {
 public:
  struct Env {
    AudioResolver resolver;  // empty: (no host, not granted)
    std::function<bool()> closed;
    std::function<std::shared_ptr<ControlChannel>()> control;
  };
  explicit PeerAudio(Env env);

  // Before the offer is applied: decides whether this peer sends audio and
  // makes the track. A renegotiation keeps the first plan.
  void PrepareForOffer(std::string_view offer_sdp);
  // Right after the offer is applied: the planned track goes on the
  // transceiver of the offer's audio section (send-only); every other audio
  // transceiver without a track is set inactive, so the answer declines it.
  void AfterOfferApplied(rtc::peer::PeerSurface& pc);
  // After the answer is the local description: binds the negotiated track
  // to the host.
  void FinishAfterAnswer(rtc::peer::PeerSurface& pc);

  // When "control_reliable" opens.
  void SendUnsupportedNotice(ControlChannel& ch);
  void HandleControl(std::string_view raw);
  void SyncConnected(rtc::peer::PeerState state);
  void Detach();
  std::optional<audiohost::AudioDiagnostics> Diagnostics();
  // A binding exists: the capabilities carry "audio_v1".
  bool Advertised();

 private:
  AudioResolution Resolve();
  void SendUnsupported(ControlChannel& ch);

  const Env env_;
  std::mutex mu_;
  bool planned_ = false;                                 // guarded by mu_
  std::string planned_mid_;                              // guarded by mu_
  std::shared_ptr<rtc::peer::RawRtpTrack> track_;        // guarded by mu_
  std::shared_ptr<rtc::peer::Transceiver> transceiver_;  // guarded by mu_
  std::shared_ptr<audiohost::AudioBinding> binding_;     // guarded by mu_
  bool detached_ = false;                                // guarded by mu_
  std::mutex conn_mu_;  // keeps connection reports in the peer's order
};

}  // namespace qv::webrtc
