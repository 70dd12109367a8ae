// Every display of the host, for one peer: the monitor list and its
// watcher, the operator's monitor focus, a warm stream of every monitor
// other than the primary one, enabling and disabling those streams,
// promoting a monitor to the primary stream, rebuilding a stream whose
// display changed its pixel size, and per-stream quality.
//
// The session's control dispatch hands the monitor messages to Handle; the
// session calls Announce when "control_reliable" opens and Close before the
// primary stream closes. Everything it needs of the peer comes through
// MonitorsEnv, so tests run it on fakes and a fake clock.
//
// Threads: Handle runs on the reliable channel's task, the watcher on a
// thread of its own, each run's producer on a thread of its own (all joined
// by Close). Lock order: transition_mu_ (enable, disable, selection,
// reconcile), then a stream's reconfigure lock, then mu_, then the set's and
// a stream's lock, then its owner's. No lock is held while a reply is
// sent, an encoder is made or a run's end is awaited.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "services/input/controller.h"
#include "video/capture/capture_source.h"
#include "video/capture/monitors.h"
#include "webrtc/control_dispatch.h"
#include "webrtc/mediaregistry/media_registry.h"
#include "webrtc/monitors/monitor_set.h"
#include "webrtc/monitors/primary_media.h"
#include "webrtc/monitors/producer.h"
#include "webrtc/monitors/replies.h"
#include "webrtc/monitors/topology.h"
#include "webrtc/monitors/transceiver_pool.h"
#include "webrtc/stream/diagnostic_ids.h"
#include "webrtc/stream/encoder_registry.h"

namespace qv::webrtc {

inline constexpr std::chrono::seconds kMonitorWatchPeriod{2};

// The capture of one monitor: 60 fps, chosen by the monitor's id.
video::CaptureConfig MonitorCaptureConfig(const video::MonitorInfo& m);
// Size, bitrate and frame rate (below 1: 60); nothing else.
video::EncoderConfig MonitorEncoderConfig(video::FrameSize size, std::int64_t bitrate, int fps);

struct MonitorsEnv {
  Clock* clock = nullptr;  // the real clock when null
  std::function<Result<std::vector<video::MonitorInfo>>()> enumerate;
  // A capture of one display; a source whose resolution is 0×0 did not start.
  std::function<std::shared_ptr<video::CaptureSource>(const video::CaptureConfig&)> open_capture;
  // An encoder for the codec negotiated on `track` (null: the best encoder).
  std::function<Result<std::shared_ptr<video::Encoder>>(
      const rtc::peer::StaticSampleTrack* track, std::string purpose, video::EncoderConfig config)>
      create_encoder;
  std::function<std::shared_ptr<ControlChannel>()> control_reliable;
  // The stack peer the monitor transceivers are added to, or null.
  std::function<rtc::peer::PeerSurface*()> surface;
  // Null: no primary stream (selection fails "no negotiated video track").
  MonitorPrimary* primary = nullptr;
  // ControlDispatch::RebindInput; empty: the peer has no input.
  std::function<bool(const std::function<Result<void>(input::Controller&)>&)> rebind_input;
  // ControlDispatch::SetFocusBinding; empty: nothing to tell.
  std::function<void(FocusBinding)> set_focus_binding;
  // Asks the signaling side for a new media generation (a terminal HEVC or
  // AV1 encoder failure); empty: logged only.
  std::function<void(Error)> on_fatal_error;
  // The path ceiling in bits per second (0 or less: none).
  std::function<std::int64_t()> path_ceiling;
  // Quality control's own settings for a monitor (bitrate, frame rate,
  // scale), used instead of the primary's when a stream of the monitor is
  // made or the monitor is promoted. Empty or nullopt: none for it.
  std::function<std::optional<StreamQuality>(int monitor_id)> monitor_settings;
  // Quality control's per-monitor scales (monitor id to scale): a positive
  // entry replaces the scale a stream of that monitor, or its promotion,
  // would take. Empty: none.
  std::function<std::map<int, double>()> monitor_scale_overrides;
  std::function<EncoderDescription(const video::Encoder&)> describe_encoder;
  // "screen_info" (and "encoder_info") after a change of the primary.
  std::function<void()> send_screen_info;
  // The desktop incarnation; this platform has none but "1".
  std::string desktop_incarnation = "1";
  // The peer's place in the process media registry, where every run is
  // listed as a "monitor" producer (asked at each launch: the peer may be
  // listed after the service was made); empty: runs are not listed.
  std::function<mediaregistry::PeerMedia()> media;
  // The peer's H.264 session policy test (WritePolicyActive of the stream
  // package): once it says no, every run's next write is refused (counted in
  // write_counters() and logged) and the run ends. Empty: the peer has no
  // policy, and writes are allowed.
  std::function<bool()> write_policy_active;
  // The peer's producer counts per track, shared with its primary stream;
  // null: the service's own.
  std::shared_ptr<ProducerCounts> producers;
};

// Why a promotion or a rebuild gave up; kept for the tests and the log.
struct MonitorCounters {
  std::atomic<std::int64_t> enables{0};
  std::atomic<std::int64_t> disables{0};
  std::atomic<std::int64_t> selections{0};
  std::atomic<std::int64_t> rebuilds{0};
  std::atomic<std::int64_t> reconciles{0};
};

class MonitorService {
 public:
  // `primary_monitor`: the id the primary stream captures (nullopt: the
  // start monitor of the first enumeration); its native size is read from
  // that enumeration.
  MonitorService(MonitorsEnv env, std::optional<int> primary_monitor = std::nullopt);
  ~MonitorService();
  MonitorService(const MonitorService&) = delete;
  MonitorService& operator=(const MonitorService&) = delete;

  // "get_monitors", "monitor_focus", "select_monitor", "enable_monitor",
  // "disable_monitor", "cursor_subscribe"; false for any other type.
  bool Handle(std::string_view type, const json::Value& msg);
  // "control_reliable" opened: the monitor list.
  void AnnounceMonitors();
  // After the opening: the primary's readiness, warm streams, the watcher.
  void AfterOpening();

  // Operations (public for the session and the tests).
  void HandleGetMonitors();
  void HandleEnableMonitor(int id);
  void HandleDisableMonitor(int id);
  void HandleSelectMonitor(int id);
  void HandleMonitorFocus(int id, std::string request_id, std::string incarnation);
  void WarmAllMonitors();
  void StartWatcher();
  // One watcher tick; true when a topology change was handled.
  bool ObserveTopology();

  // Quality of a monitor stream (used by quality control and the path
  // ceiling). Re-rates the encoder, or replaces encoder and run when frame
  // rate or scale change. Errors: "no stream", "stream inactive", "no
  // negotiated track", "no encoder", "stream retired during reconfigure",
  // the encoder's.
  Result<void> ApplyMonitorQuality(int id, std::int64_t bitrate, int fps, double scale,
                                   bool update_requested = true);
  // The ceiling moved: every active stream re-rated to its requested rate.
  void ApplyPathCeiling();
  // One "monitor_quality_applied" per active stream, primary first, then
  // ascending ids, each carrying the correlation given.
  void SendGlobalMonitorQualityApplied(const std::string& request_id,
                                       const std::string& connection_epoch, std::uint64_t revision);

  // Stops the watcher, seals and drains every stream, waits for its tasks.
  void Close();

  // Observation for tests and diagnostics.
  int active_monitor() const;
  int focused_monitor() const;
  std::vector<int> StreamIds() const;
  std::shared_ptr<MonitorStream> Stream(int id) const { return set_.Get(id); }
  std::vector<video::MonitorInfo> monitor_list() const;
  const MonitorCounters& counters() const { return counters_; }
  const MonitorWriteCounters& write_counters() const { return write_counters_; }
  // Encoders of the monitor streams retired so far.
  std::size_t retired_encoders() const { return registry_.RetiredCount(); }
  // Runs producing for a track (by TrackDiagnosticID), with whatever else
  // counts in the same ProducerCounts.
  std::int64_t ProducerCount(std::uint64_t track_id) const { return producers_->Count(track_id); }
  std::size_t parked_transceivers() const { return pool_.parked(); }
  AppliedMoveSeqs& move_seqs() { return move_seqs_; }
  std::pair<int, int> primary_native_size() const;

 private:
  struct GeometryChange {
    video::MonitorInfo monitor;
    std::shared_ptr<MonitorStream> stream;  // null: the primary
    int old_width = 0;
    int old_height = 0;
  };

  Result<std::vector<video::MonitorInfo>> Enumerate();
  void Send(const json::Value& msg);
  void SendEnabled(int id, int w, int h);
  void SendDisabled(int id);
  void SendSelected(int id, int w, int h, SelectedSize kind);
  void SendSelectFailed(int id, std::string_view code, std::string_view detail);
  void SendQualityApplied(int id, std::int64_t bps, int fps, double scale,
                          const std::string& request_id = {},
                          const std::string& connection_epoch = {}, std::uint64_t revision = 0);
  void ReemitPrimaryReady(int id);
  void PublishFocus();  // mu_ held: the focus binding to the dispatch

  // Streams (monitor_streams.cpp); transition_mu_ held.
  void EnableAdmitted(int id);
  void DisableAdmitted(int id);
  // `replacing`: the stream's current run, which the new one replaces (it
  // is disposed of once ended); null: the stream must have no current run.
  bool LaunchStream(const std::shared_ptr<MonitorStream>& s,
                    const std::shared_ptr<MonitorRun>& replacing = nullptr);
  // Terminal encoder failures of a run (terminal.cpp): whether it was taken.
  bool HandleMonitorTerminal(const std::shared_ptr<MonitorStream>& s,
                             const std::shared_ptr<MonitorRun>& run, const Error& err);
  void SuperviseMonitorTerminal(const std::shared_ptr<MonitorStream>& s,
                                const std::shared_ptr<MonitorRun>& run, const std::string& label,
                                const std::string& cause);
  // The run is still its stream's current run with the stream as it was;
  // mu_ and the stream's lock held.
  bool TerminalRunCurrentLocked(const MonitorStream& s,
                                const std::shared_ptr<MonitorRun>& run) const;
  // Stops every run of a sealed or quiesced stream and waits for them.
  void DrainRuns(MonitorRunOwner& owner, std::vector<std::shared_ptr<MonitorRun>> runs);
  void ReleaseStreamMedia(MonitorStream& s);
  // The quality a stream of the monitor, or its promotion, starts with:
  // the monitor's own settings, else the primary's (60 fps and 0.1 bit per
  // pixel and frame while it has none), under the monitor's scale override.
  StreamQuality InitialQuality(int id, int w, int h) const;
  std::int64_t Capped(std::int64_t bps) const;
  void Spawn(std::function<void()> fn);

  // Selection (selection.cpp); transition_mu_ held.
  void SelectAdmitted(int id);
  struct WarmMedia {
    std::shared_ptr<video::CaptureSource> source;
    std::shared_ptr<video::Encoder> encoder;
    video::FrameSize size;
    StreamQuality quality;  // the primary's settings for it
  };
  // The capture and encoder of the monitor's warm stream, which is disabled
  // on the way; nullopt (the stream untouched) unless they are what a
  // promotion would build: the primary track's codec, the capture's size,
  // the promotion's frame rate and scale.
  std::optional<WarmMedia> TakeWarmMedia(int id, const rtc::peer::StaticSampleTrack& primary_track);
  // Binds input to the monitor while the focus token is still `token` (the
  // one read when the caller's transition began), before and after the
  // bind; a focus change meanwhile wins.
  bool BindSelectedMonitorInput(int id, const std::string& token);

  // Topology (monitor_service.cpp); transition_mu_ held by Reconcile.
  void Reconcile();
  void WatchLoop(std::stop_token st);

  // Geometry (geometry.cpp).
  std::vector<GeometryChange> PlanGeometryLocked(const std::vector<video::MonitorInfo>& list);
  void ApplyGeometry(const std::vector<GeometryChange>& changes);
  Result<void> RebuildPrimary(const GeometryChange& c);
  Result<void> RebuildWarm(const GeometryChange& c);
  Result<std::shared_ptr<video::CaptureSource>> FreshCapture(const video::MonitorInfo& m);
  Result<void> Unchanged(const video::MonitorInfo& m, std::string_view what);

  // Focus (focus.cpp).
  bool Eligible(int id) const;  // mu_ held

  const MonitorsEnv env_;
  Clock& clock_;
  EncoderRegistry registry_;
  TrackClocks clocks_;
  const std::shared_ptr<ProducerCounts> producers_;
  TransceiverPool pool_;
  MonitorSet set_;
  AppliedMoveSeqs move_seqs_;
  MonitorCounters counters_;
  std::atomic<bool> closed_atomic_{false};
  std::atomic<std::uint64_t> write_sequence_{0};  // numbers the runs' admitted writes
  MonitorWriteCounters write_counters_;           // the runs' refused writes

  std::mutex transition_mu_;  // enable, disable, selection, reconcile

  mutable std::mutex mu_;
  bool closed_ = false;                           // guarded by mu_
  std::vector<video::MonitorInfo> monitor_list_;  // guarded by mu_
  int active_id_ = 0;                             // guarded by mu_
  int captured_id_ = -1;                          // guarded by mu_
  int input_id_ = 0;                              // guarded by mu_
  int focused_id_ = 0;                            // guarded by mu_
  std::string topology_key_;                      // guarded by mu_
  std::uint64_t topology_revision_ = 0;           // guarded by mu_
  int native_width_ = 0;                          // guarded by mu_: the primary's
  int native_height_ = 0;                         // guarded by mu_
  bool focus_pending_ = false;                    // guarded by mu_
  int focus_pending_id_ = 0;                      // guarded by mu_
  std::string focus_request_id_;                  // guarded by mu_
  std::string focus_token_ = "initial";           // guarded by mu_
  bool focus_protocol_active_ = false;            // guarded by mu_
  bool input_binding_blocked_ = false;            // guarded by mu_

  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;  // guarded by tasks_mu_
  bool tasks_closed_ = false;       // guarded by tasks_mu_
  std::jthread watcher_;            // guarded by tasks_mu_
};

}  // namespace qv::webrtc
