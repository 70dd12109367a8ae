// Promotion of a monitor to the primary stream. The candidate (capture and
// encoder) is complete before the primary is touched, and the switch itself
// is one swap in the primary stream that either happens whole or not at
// all: a promotion never leaves the primary without capture or encoder,
// and every "select_monitor" gets "monitor_selected" or
// "monitor_select_failed".
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/log.h"
#include "webrtc/codec/dimensions.h"
#include "webrtc/monitors/monitor_service.h"

namespace qv::webrtc {

void MonitorService::HandleSelectMonitor(int id) {
  std::lock_guard transition(transition_mu_);
  SelectAdmitted(id);
}

void MonitorService::SelectAdmitted(int id) {
  log::Printf("[MONITORS] Selecting monitor %d", id);
  video::MonitorInfo monitor;
  bool warm = false;
  bool already_primary = false;
  // A focus the operator changes while the selection runs wins over the
  // selection's own input rebinding.
  std::string focus_token;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    focus_token = focus_token_;
    warm = set_.Get(id) != nullptr;
    already_primary = id == active_id_ && id == captured_id_;
    const video::MonitorInfo* m = FindMonitor(monitor_list_, id);
    if (m == nullptr) {
      const Error err = Error::New(Sprintf("monitor %d not present", id));
      log::Printf("[MONITORS] Cannot select monitor %d: %v", id, err);
      SendSelectFailed(id, "hostmsg.monitor.selectFailed", err.Text());
      if (warm)
        log::Printf("[MONITORS] Retaining warm preview for monitor %d after failed promotion", id);
      return;
    }
    monitor = *m;
  }
  if (already_primary) {
    // Already the primary: nothing to rebuild; the viewer hears the same
    // readiness again.
    int w = 0, h = 0;
    {
      std::lock_guard lock(mu_);
      w = native_width_;
      h = native_height_;
    }
    SendSelected(id, w, h, SelectedSize::kNative);
    if (env_.send_screen_info) env_.send_screen_info();
    return;
  }
  auto fail = [&](const Error& err) {
    log::Printf("[MONITORS] Cannot select monitor %d: %v", id, err);
    SendSelectFailed(id, "hostmsg.monitor.selectFailed", err.Text());
  };
  auto track = env_.primary ? env_.primary->Track() : nullptr;
  if (!track) return fail(Error::New("no negotiated video track"));
  std::shared_ptr<video::CaptureSource> source;
  std::shared_ptr<video::Encoder> encoder;
  video::FrameSize res;
  StreamQuality q;
  if (auto taken = warm ? TakeWarmMedia(id, *track) : std::nullopt) {
    // The warm stream was disabled on the way ("monitor_disabled" sent).
    source = std::move(taken->source);
    encoder = std::move(taken->encoder);
    res = taken->size;
    q = taken->quality;
  } else {
    source = env_.open_capture ? env_.open_capture(MonitorCaptureConfig(monitor)) : nullptr;
    res = source ? source->GetResolution() : video::FrameSize{};
    if (res.width <= 0 || res.height <= 0) {
      if (source) source->Stop();
      return fail(Error::New(
          Sprintf("monitor %d reported invalid geometry %dx%d", id, res.width, res.height)));
    }
    q = InitialQuality(id, res.width, res.height);
    q.bitrate = Capped(q.bitrate);
    const auto size = EncodeDimensions(res.width, res.height, q.scale);
    auto made =
        env_.create_encoder
            ? env_.create_encoder(track.get(), Sprintf("primary_promote_monitor_%d", id),
                                  MonitorEncoderConfig(size, q.bitrate, q.fps))
            : Result<std::shared_ptr<video::Encoder>>(Fail(Error::New("no encoder factory")));
    if (!made || !*made) {
      source->Stop();
      return fail(Error::Wrap(Sprintf("prepare encoder for monitor %d: %s", id,
                                      made ? "no encoder" : made.error().Text()),
                              made ? std::vector<Error>{} : std::vector<Error>{made.error()}));
    }
    encoder = std::move(*made);
    if (warm) DisableAdmitted(id);
  }

  // The primary track takes the monitor's identity ("video-<id>" in
  // "quorvane-screen-<id>"), so a warm track made later for the monitor
  // that was primary never repeats the primary's ids.
  std::shared_ptr<rtc::peer::Transceiver> primary_transceiver;
  if (rtc::peer::PeerSurface* pc = env_.surface ? env_.surface() : nullptr) {
    for (const auto& t : pc->GetTransceivers()) {
      if (t->track() == track) primary_transceiver = t;
    }
  }
  std::shared_ptr<rtc::peer::StaticSampleTrack> renamed;
  if (primary_transceiver) {
    renamed = std::make_shared<rtc::peer::StaticSampleTrack>(
        track->codec(), Sprintf("video-%d", id), Sprintf("quorvane-screen-%d", id));
  }
  auto swapped = env_.primary->Swap(track.get(), source, id, encoder, q, renamed);
  if (!swapped) {
    // The primary is as it was: the negotiated track changed or the stream
    // closed while the candidate was built.
    encoder->Close();
    source->Stop();
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
    }
    if (!closed) {
      SendSelectFailed(id, "hostmsg.monitor.primaryChanged", "");
      if (warm) EnableAdmitted(id);  // the preview the viewer had
    }
    return;
  }
  {
    std::lock_guard lock(mu_);
    active_id_ = captured_id_ = id;
    native_width_ = res.width;
    native_height_ = res.height;
  }
  counters_.selections.fetch_add(1);
  // The viewer's decoder starts on this encoder's next frame; a taken warm
  // encoder is in the middle of its stream.
  encoder->ForceKeyframe();
  if (renamed) {
    // The renamed track goes on in RTP time from where the old one ended.
    if (swapped->old_done && !swapped->old_done->WaitFor(clock_, std::chrono::seconds(2))) {
      log::Printf("[MONITORS] primary generation still ending after selecting monitor %d", id);
    }
    renamed->ContinueTimestampsFrom(*track);
    if (auto ok = primary_transceiver->ReplaceTrack(renamed); !ok) {
      log::Printf("[MONITORS] Failed to replace primary track for monitor %d: %v", id, ok.error());
    }
  }
  if (swapped->old_source) {
    // The replaced capture stops once the generation that read it ended.
    Spawn([old = swapped->old_source, done = swapped->old_done] {
      if (done) done->Wait();
      old->Stop();
    });
  }
  BindSelectedMonitorInput(id, focus_token);
  SendSelected(id, res.width, res.height, SelectedSize::kNative);
  if (env_.send_screen_info) env_.send_screen_info();
}

std::optional<MonitorService::WarmMedia> MonitorService::TakeWarmMedia(
    int id, const rtc::peer::StaticSampleTrack& primary_track) {
  auto s = set_.Get(id);
  if (!s) return std::nullopt;
  // No quality change or rebuild may replace the media while it is taken.
  std::lock_guard reconfigure(s->reconfigure_mu);
  WarmMedia media;
  std::shared_ptr<video::CaptureSource> source;
  StreamQuality warm_quality;
  video::FrameSize warm_size;
  {
    std::lock_guard slock(s->mu);
    if (!s->active || !s->source || !s->encoder || !s->track) return std::nullopt;
    // Only media the promotion would have built itself: the primary's codec,
    // a capture still at the stream's size, the same frame rate and scale.
    if (s->track->codec().mime_type != primary_track.codec().mime_type) return std::nullopt;
    source = s->source;
    warm_quality = s->quality;
    warm_size = {s->native_width, s->native_height};
  }
  media.size = source->GetResolution();
  if (media.size.width != warm_size.width || media.size.height != warm_size.height ||
      media.size.width <= 0 || media.size.height <= 0) {
    return std::nullopt;
  }
  media.quality = InitialQuality(id, media.size.width, media.size.height);
  media.quality.bitrate = Capped(media.quality.bitrate);
  if (warm_quality.fps != media.quality.fps || warm_quality.scale != media.quality.scale) {
    return std::nullopt;
  }
  auto [result, stream] = set_.DetachActive(id);
  if (result != MonitorSet::Detach::kDetached) return std::nullopt;
  log::Printf("[MONITORS] Disabling monitor %d", id);
  {
    std::lock_guard slock(stream->mu);
    stream->active = false;
  }
  // Its runs end before the media changes hands, so nothing else reads the
  // capture or calls the encoder.
  auto sealed = stream->owner.Seal();
  DrainRuns(stream->owner, std::move(sealed.draining));
  {
    std::lock_guard slock(stream->mu);
    media.source = std::move(stream->source);
    media.encoder = std::move(stream->encoder);
  }
  ReleaseStreamMedia(*stream);
  counters_.disables.fetch_add(1);
  SendDisabled(id);
  if (warm_quality.bitrate != media.quality.bitrate) {
    if (auto ok = media.encoder->SetBitrate(media.quality.bitrate); !ok) {
      log::Printf("[MONITORS] Re-rating the warm encoder of monitor %d failed: %v", id, ok.error());
    }
  }
  log::Printf("[MONITORS] Promoting the warm capture and encoder of monitor %d", id);
  return media;
}

bool MonitorService::BindSelectedMonitorInput(int id, const std::string& token) {
  std::uint32_t display_id = 0;
  {
    std::lock_guard lock(mu_);
    const video::MonitorInfo* m = FindMonitor(monitor_list_, id);
    if (closed_ || m == nullptr || focus_token_ != token) return false;
    display_id = m->display_id;
  }
  if (!env_.rebind_input) return false;
  const bool bound = env_.rebind_input([&](input::Controller& c) -> Result<void> {
    if (display_id == 0) return Fail(Error::New(Sprintf("monitor %d has no display id", id)));
    return c.SetActiveMonitor(display_id);
  });
  if (!bound) return false;
  std::lock_guard lock(mu_);
  // A focus request that completed meanwhile wins.
  if (closed_ || focus_token_ != token) return false;
  if (FindMonitor(monitor_list_, id) == nullptr) {
    input_binding_blocked_ = true;
    return false;
  }
  focused_id_ = input_id_ = id;
  focus_token_ =
      Sprintf("focus-%d-%d", id,
              std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
                  .count());
  input_binding_blocked_ = false;
  PublishFocus();
  return true;
}

}  // namespace qv::webrtc
