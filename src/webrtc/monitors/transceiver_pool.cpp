#include "webrtc/monitors/transceiver_pool.h"

namespace qv::webrtc {

Result<std::shared_ptr<rtc::peer::Transceiver>> TransceiverPool::Acquire(
    int monitor, std::shared_ptr<rtc::peer::StaticSampleTrack> track,
    const std::optional<rtc::peer::CodecParameters>& codec) {
  std::shared_ptr<rtc::peer::Transceiver> t;
  {
    std::lock_guard lock(mu_);
    if (auto it = parked_.find(monitor); it != parked_.end()) {
      t = std::move(it->second.transceiver);
      parked_.erase(it);
      if (t->stopped()) t.reset();
    }
  }
  if (!t) {
    rtc::peer::PeerSurface* pc = surface_ ? surface_() : nullptr;
    if (pc == nullptr) return Fail(Error::New("no peer connection"));
    auto made =
        pc->AddTransceiver(rtc::peer::MediaKind::kVideo,
                           rtc::peer::TransceiverInit{.direction = rtc::sdp::Direction::kSendOnly,
                                                      .stream_ids = {track->stream_id()}});
    if (!made) return Fail(made.error());
    t = *made;
  }
  if (codec) (void)t->SetCodecPreferences({*codec});
  if (auto ok = t->ReplaceTrack(std::move(track)); !ok) {
    Release(monitor, t);
    return Fail(ok.error());
  }
  t->SetDirection(rtc::sdp::Direction::kSendOnly);
  return t;
}

void TransceiverPool::Release(int monitor, const std::shared_ptr<rtc::peer::Transceiver>& t) {
  if (!t) return;
  auto track = t->track();
  t->sender()->OnRtcp(nullptr);
  // The section stays as negotiated, only without a track: nothing is sent
  // on it until the monitor is enabled again, and no renegotiation is
  // needed either way (the viewer's receiver, once inactive, would not show
  // the stream again).
  (void)t->ReplaceTrack(nullptr);
  std::lock_guard lock(mu_);
  parked_[monitor] = Parked{t, std::move(track)};
}

std::size_t TransceiverPool::parked() const {
  std::lock_guard lock(mu_);
  return parked_.size();
}

}  // namespace qv::webrtc

namespace qv::webrtc {

std::shared_ptr<rtc::peer::StaticSampleTrack> TransceiverPool::ParkedTrack(int monitor) const {
  std::lock_guard lock(mu_);
  auto it = parked_.find(monitor);
  return it == parked_.end() ? nullptr : it->second.track;
}

}  // namespace qv::webrtc
