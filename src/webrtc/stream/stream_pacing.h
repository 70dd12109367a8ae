// What ties the primary stream to the pacing and feedback of the peer it
// writes to: the stream is that peer's keyframe source, its sender's RTCP
// is read by the peer's registry, its keyframes and writes are noted there,
// its retired encoders are retired in the peer's limiter, and its encoder
// target reaches the pacer.
//
// The peer owns its PacingSession and may go away before the stream does,
// so every use of it passes this link: Attach(nullptr) (or Close) waits for
// the calls in progress, and afterwards none reaches the old session. The
// link is what the session holds as its keyframe source; it forwards to the
// stream until the stream closes it. Internal to the stream package.
//
// Thread-safe. The link's lock is held across each forwarded call, so that
// a detach waits for them; it is recursive because a keyframe request
// through the attached limiter is served at once through the link itself.
// The link's lock comes before the pacing session's locks and the stream's;
// neither calls into the link while holding its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "rtc/pacing/keyframe_limiter.h"
#include "rtc/pacing/pacing_session.h"
#include "rtc/pacing/rtcp_sender_reader.h"
#include "rtc/peer/rtp_sender.h"

namespace qv::webrtc {

class StreamPacingLink final : public rtc::pacing::PrimaryKeyframeSource,
                               public std::enable_shared_from_this<StreamPacingLink> {
 public:
  // What the stream answers through the link.
  struct Target {
    std::function<std::optional<rtc::pacing::KeyframeEncoder>()> primary_encoder;
    std::function<bool(rtc::pacing::KeyframeEncoder, bool primary)> force_keyframe;
    std::function<std::optional<rtc::pacing::RepairTarget>()> resolve;
  };
  explicit StreamPacingLink(Target target) : target_(std::move(target)) {}

  // The peer's session (null: none). The old one loses its keyframe source
  // and the sender's entry; the new one gets both, and the last target.
  void Attach(rtc::pacing::PacingSession* pacing);
  // The sender carrying the primary track (null: none), read by the
  // attached session's registry from now on.
  void SetSender(std::shared_ptr<rtc::peer::RtpSender> sender, int monitor_id);
  // Detaches and stops forwarding to the stream. Idempotent.
  void Close();

  void NoteKeyframeEncoded(const rtc::pacing::KeyframeNote& note);
  void NoteFrameWrite(std::int64_t bytes, bool keyframe, const rtc::pacing::KeyframeNote& note);
  void RetireEncoder(rtc::pacing::KeyframeEncoder encoder);
  // The encoder's target in bits per second (0: not known).
  void SetEncoderTarget(std::int64_t bps);
  // The viewer's "request_keyframe" through the attached limiter; false
  // when no session is attached (the caller then serves it itself).
  bool RequestKeyframe();
  bool attached() const;

  // PrimaryKeyframeSource, for the session.
  std::optional<rtc::pacing::KeyframeEncoder> PrimaryEncoder() override;
  bool ForceKeyframeForRepair(rtc::pacing::KeyframeEncoder encoder, bool primary) override;

 private:
  void RegisterLocked();
  void UnregisterLocked();

  const Target target_;
  mutable std::recursive_mutex mu_;
  bool closed_ = false;                                  // guarded by mu_
  rtc::pacing::PacingSession* pacing_ = nullptr;         // guarded by mu_
  std::shared_ptr<rtc::peer::RtpSender> sender_;         // guarded by mu_
  int monitor_id_ = 0;                                   // guarded by mu_
  std::shared_ptr<rtc::pacing::RtcpSenderEntry> entry_;  // guarded by mu_
  std::int64_t encoder_target_ = 0;                      // guarded by mu_
};

}  // namespace qv::webrtc
