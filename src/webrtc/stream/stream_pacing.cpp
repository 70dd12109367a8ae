#include "webrtc/stream/stream_pacing.h"

#include <mutex>

namespace qv::webrtc {

void StreamPacingLink::Attach(rtc::pacing::PacingSession* pacing) {
  std::lock_guard lock(mu_);
  if (closed_ && pacing) return;
  if (pacing_ == pacing) return;
  if (pacing_) {
    UnregisterLocked();
    pacing_->SetKeyframeSource(nullptr);
    pacing_->SetEncoderTarget(0);
  }
  pacing_ = pacing;
  if (!pacing_) return;
  pacing_->SetKeyframeSource(shared_from_this());
  pacing_->SetEncoderTarget(encoder_target_);
  RegisterLocked();
}

void StreamPacingLink::SetSender(std::shared_ptr<rtc::peer::RtpSender> sender, int monitor_id) {
  std::lock_guard lock(mu_);
  if (sender_ == sender && monitor_id_ == monitor_id) return;
  UnregisterLocked();
  sender_ = std::move(sender);
  monitor_id_ = monitor_id;
  if (!closed_) RegisterLocked();
}

void StreamPacingLink::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (pacing_) {
    UnregisterLocked();
    pacing_->SetKeyframeSource(nullptr);
    pacing_->SetEncoderTarget(0);
    pacing_ = nullptr;
  }
  sender_.reset();
}

void StreamPacingLink::RegisterLocked() {
  if (!pacing_ || !sender_) return;
  const std::uint32_t ssrc = sender_->ssrc();
  std::weak_ptr<StreamPacingLink> weak = weak_from_this();
  entry_ = pacing_->rtcp().Register(
      sender_.get(), rtc::pacing::RtcpSenderKind::kPrimary, monitor_id_,
      [ssrc] { return std::vector<std::uint32_t>{ssrc}; },
      [weak]() -> std::optional<rtc::pacing::RepairTarget> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        std::lock_guard lock(self->mu_);
        if (self->closed_ || !self->target_.resolve) return std::nullopt;
        return self->target_.resolve();
      });
  if (!entry_) return;  // the session is shutting down
  // The primary sender pads for the peer while the screen sends less than
  // the estimate; held weakly, like the reader below.
  pacing_->SetPaddingSource(
      [sender = std::weak_ptr<rtc::peer::RtpSender>(sender_)](std::int64_t bytes) {
        if (auto s = sender.lock()) static_cast<void>(s->SendPadding(bytes));
      });
  // The reader holds the entry weakly: a removed entry ignores packets, and
  // a sender that outlives its session reaches nothing of it.
  sender_->OnRtcp(
      [entry = std::weak_ptr<rtc::pacing::RtcpSenderEntry>(entry_)](const rtc::rtcp::Packet& p) {
        if (auto e = entry.lock()) e->Handle(p);
      });
  sender_->OnKeyframeNeeded([entry = std::weak_ptr<rtc::pacing::RtcpSenderEntry>(entry_)] {
    if (auto e = entry.lock()) e->RequestKeyframeForLateRepair();
  });
}

void StreamPacingLink::UnregisterLocked() {
  if (!sender_) return;
  if (entry_) {
    sender_->OnRtcp({});
    sender_->OnKeyframeNeeded({});
  }
  if (pacing_) {
    pacing_->rtcp().Remove(sender_.get());
    if (entry_) pacing_->SetPaddingSource(nullptr);
  }
  entry_.reset();
}

void StreamPacingLink::NoteKeyframeEncoded(const rtc::pacing::KeyframeNote& note) {
  std::lock_guard lock(mu_);
  if (entry_) entry_->NoteKeyframeEncoded(note);
}

void StreamPacingLink::NoteFrameWrite(std::int64_t bytes, bool keyframe,
                                      const rtc::pacing::KeyframeNote& note) {
  std::lock_guard lock(mu_);
  if (!entry_) return;
  entry_->NoteFrameWrite(bytes);
  if (keyframe) entry_->NoteKeyframeWrite(note);
}

void StreamPacingLink::RetireEncoder(rtc::pacing::KeyframeEncoder encoder) {
  std::lock_guard lock(mu_);
  if (pacing_) pacing_->limiter().Retire(encoder);
}

void StreamPacingLink::SetEncoderTarget(std::int64_t bps) {
  std::lock_guard lock(mu_);
  if (encoder_target_ == bps) return;
  encoder_target_ = bps;
  if (pacing_) pacing_->SetEncoderTarget(bps);
}

bool StreamPacingLink::RequestKeyframe() {
  std::lock_guard lock(mu_);
  if (!pacing_ || closed_) return false;
  pacing_->RequestKeyframe();
  return true;
}

bool StreamPacingLink::attached() const {
  std::lock_guard lock(mu_);
  return pacing_ != nullptr;
}

std::optional<rtc::pacing::KeyframeEncoder> StreamPacingLink::PrimaryEncoder() {
  std::lock_guard lock(mu_);
  if (closed_ || !target_.primary_encoder) return std::nullopt;
  return target_.primary_encoder();
}

bool StreamPacingLink::ForceKeyframeForRepair(rtc::pacing::KeyframeEncoder encoder, bool primary) {
  std::lock_guard lock(mu_);
  if (closed_ || !target_.force_keyframe) return false;
  return target_.force_keyframe(encoder, primary);
}

}  // namespace qv::webrtc
