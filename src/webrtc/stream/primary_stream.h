// The primary stream: the screen the operator looks at, captured, fitted to
// the encoder's frame size, encoded and written to the peer's screen track,
// as numbered generations. A generation is one producer task with one
// encoder. Whenever the encoder, the track, the source or the quality
// changes, a new generation is scheduled: it holds the write authority at
// once, but produces only after the generation it replaces has fully ended,
// and that one's late writes are refused.
//
// Owned by whoever owns the peer session (the session reaches it through
// its Config callbacks). Public methods may be called from any task; each
// generation runs on a thread of its own, as does a terminal recovery. The
// stream's lock (mu_) guards the media fields; no encoder call, send or
// callback runs under it, and per-frame inputs are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channels/data_channel.h"
#include "core/clock.h"
#include "core/done_signal.h"
#include "core/error.h"
#include "rtc/pacing/keyframe_limiter.h"
#include "rtc/pacing/pacing_session.h"
#include "rtc/peer/rtp_sender.h"
#include "rtc/peer/sample_track.h"
#include "video/contracts/capture.h"
#include "video/contracts/encoder.h"
#include "webrtc/codec/answer.h"
#include "webrtc/quality/pushback.h"
#include "webrtc/stream/diagnostic_ids.h"
#include "webrtc/stream/encoder_registry.h"
#include "webrtc/stream/failure_reporting.h"
#include "webrtc/stream/write_admission.h"

namespace qv::webrtc {

// The quality is codec negotiation's StreamQuality (fps below 1: 60; a
// scale outside (0, 1]: 1).
bool SameQuality(const StreamQuality& a, const StreamQuality& b);

struct StreamEnv {
  Clock* clock = nullptr;  // the real clock when null
  // The open reliable control channel, or null.
  std::function<std::shared_ptr<ControlChannel>()> control_reliable;
  // Null: one of the stream's own on the same channel, which reads
  // `permissions` to tell an interrupted capture from a revoked grant.
  std::shared_ptr<FailureReporter> reporter;
  std::shared_ptr<platform::Permissions> permissions{};  // null: all granted
  // The successor of an encoder that failed terminally, for the same track
  // (its negotiated codec); empty: no successor.
  std::function<Result<std::shared_ptr<video::Encoder>>(
      const std::shared_ptr<rtc::peer::StaticSampleTrack>& track,
      const video::EncoderConfig& config)>
      recovery_encoder;
  // Asks the signaling side for a new media generation.
  std::function<void(Error)> on_fatal_error;
  // Opens the capture of the monitor again after it stopped for good (the X
  // server went away); empty: a stopped capture stays stopped.
  std::function<Result<std::shared_ptr<video::CaptureSource>>(int monitor_id)> reopen_source;
  // Logs a "[G2G]" line with the wall-clock stamps of every frame written
  // (grab, store, read, encode, write) and its RTP timestamp, for latency
  // breakdowns.
  bool stage_stamps = false;
  // The peer's place in the process media registry, where every generation
  // is listed as a "primary" producer while its task runs; empty or an
  // unlisted peer: not listed.
  std::function<mediaregistry::PeerMedia()> media{};
  // The peer's H.264 session policy test (WritePolicyActive): once it says
  // no, every write is refused and the running generation ends. Empty: the
  // peer has no policy, and writes are allowed.
  std::function<bool()> write_policy_active{};
  // The viewer's last reported playout buffer in milliseconds
  // ("buffer_feedback"), for the statistics line; empty: 0.
  std::function<std::uint32_t()> client_buffer_ms{};
  // The peer's producer counts per track, shared with its monitor streams;
  // null: the stream's own.
  std::shared_ptr<ProducerCounts> producers{};
};

// A stopped capture is opened again after these waits, doubling up to the
// cap, until it opens.
inline constexpr std::chrono::milliseconds kReopenFirstWait{250};
inline constexpr std::chrono::seconds kReopenMaxWait{4};

// Counters of the stream, for its log lines and diagnostics.
struct StreamCounters {
  std::atomic<std::int64_t> idle_encode_skips{0};
  std::atomic<std::int64_t> idle_heartbeat_encodes{0};
  std::atomic<std::int64_t> published_revision_changes{0};
  // Captures that carried a revision (the unscaled path only: a scaled
  // capture has none) and the latest such revision, for the automatic
  // quality's motion measure. Idle-skipped captures count too.
  std::atomic<std::int64_t> revisioned_captures{0};
  std::atomic<std::uint64_t> capture_revision{0};
  std::atomic<std::int64_t> bytes_sent{0};
  std::atomic<std::int64_t> frames_sent{0};
  std::atomic<std::int64_t> keyframe_requests{0};
  std::atomic<std::uint64_t> encode_refresh_epoch{0};
  std::atomic<std::uint64_t> effective_quality_revision{0};
  std::atomic<std::int64_t> encode_p95_x100{0};
  std::atomic<std::int64_t> last_keyframe_write_ms{0};
  std::atomic<std::int64_t> keyframe_notices{0};
  std::atomic<std::int64_t> transient_write_errors{0};
  std::atomic<std::int64_t> capture_reopen_attempts{0};
  std::atomic<std::int64_t> capture_reopens{0};
  std::atomic<std::int64_t> pushback_skips{0};
  // Frames captured while no sender had the track, and so not encoded.
  std::atomic<std::int64_t> unbound_encode_skips{0};
  // Refinement ticks not encoded because the encoder had nothing left to
  // refine in the content it holds.
  std::atomic<std::int64_t> settled_refinement_skips{0};
};

inline constexpr std::chrono::milliseconds kIdleRefinement{1500};
inline constexpr std::chrono::milliseconds kIdleHeartbeat{500};

// What the producer remembers of the last committed frame, to skip encoding
// a screen that has not changed. Owned by one producer task.
struct IdleEncodeState {
  std::uint64_t last_published_revision = 0;
  std::optional<Clock::MonoTime> last_publish_at;
  std::uint64_t last_refresh = 0;
  std::uint64_t last_quality_revision = 0;
  std::uint64_t last_bind_epoch = 0;
  bool seen_bind = false;
  std::optional<Clock::MonoTime> refinement_until;

  // An unchanged screen is encoded for 1.5 s after its last change (the
  // encoder refines it), then only every 500 ms, and at once after a forced
  // refresh, a quality change or a new binding.
  bool ShouldSkip(std::uint64_t revision, Clock::MonoTime now, std::uint64_t refresh,
                  std::uint64_t quality_revision, bool bound, std::uint64_t bind_epoch);
  void Commit(std::uint64_t revision, Clock::MonoTime now, std::uint64_t refresh,
              std::uint64_t quality_revision, std::uint64_t bind_epoch);
};

struct Generation;
struct TerminalRun;
class StreamPacingLink;

class PrimaryStream final : public rtc::pacing::PrimaryKeyframeSource {
 public:
  explicit PrimaryStream(StreamEnv env);
  ~PrimaryStream();
  PrimaryStream(const PrimaryStream&) = delete;
  PrimaryStream& operator=(const PrimaryStream&) = delete;

  // The media that codec selection installs. A replaced encoder is retired
  // once its generation no longer uses it; a replaced track's clock is
  // forgotten.
  void SetTrack(std::shared_ptr<rtc::peer::StaticSampleTrack> track);
  void SetEncoder(std::shared_ptr<video::Encoder> encoder);
  void SetSource(std::shared_ptr<video::CaptureSource> source, int monitor_id = 0);
  void SetQuality(StreamQuality quality);
  // An encoder someone else replaced: retired once no generation uses it.
  void RetireEncoder(std::shared_ptr<video::Encoder> encoder);

  // Starts a generation for the current encoder and track, or keeps the
  // running one when it already uses both.
  void StartCurrentVideoStream();

  // Monitor promotion and geometry rebuilds: while the stream still sends
  // on `expected_track` and is open, installs source, encoder and quality
  // together and, when a generation was running, schedules one for them (the
  // running one is told to stop). Fails with nothing changed otherwise, so a
  // caller that built a candidate can discard it and keep the old primary.
  // The replaced source is handed back with the done signal of the
  // generation that used it: stop it only after that closed. A `new_track`
  // (the primary renamed after its monitor) replaces the track as well.
  struct MediaSwap {
    std::shared_ptr<video::CaptureSource> old_source;
    std::shared_ptr<DoneSignal> old_done;  // null: no generation ran
    bool started = false;                  // a generation was scheduled
  };
  Result<MediaSwap> SwapMedia(const rtc::peer::StaticSampleTrack* expected_track,
                              std::shared_ptr<video::CaptureSource> source, int monitor_id,
                              std::shared_ptr<video::Encoder> encoder, StreamQuality quality,
                              std::shared_ptr<rtc::peer::StaticSampleTrack> new_track = nullptr);
  std::shared_ptr<rtc::peer::StaticSampleTrack> track() const;
  StreamQuality quality() const;
  int monitor_id() const;
  // A re-offer: stops the running generation and waits (bounded) for it to
  // end; true when it stopped one.
  bool StopForReoffer();
  // After the re-offer's answer: a new generation when this or an earlier
  // StopForReoffer stopped one, or when one started meanwhile (the
  // connection came back) on the media the answer replaced.
  void ResumeAfterReoffer(bool stopped);
  // The connection failed or closed: no generation writes any more; with
  // `close_source` the media is shut and the source stopped.
  void StopVideoStreamWithCleanup(bool close_source);
  // The viewer's keyframe request ("request_keyframe"): through the attached
  // peer's keyframe limiter, or served at once when none is attached.
  void RequestKeyframe();

  // The pacing and feedback of the peer the stream writes to; null detaches
  // (before that peer goes away). The stream becomes its keyframe source,
  // its sender's RTCP is read there, keyframes and writes are noted there,
  // retired encoders are retired in its limiter and the encoder target is
  // kept in its pacer.
  void AttachPacing(rtc::pacing::PacingSession* pacing);
  // The peer's pushback gate (null: none); a generation started afterwards
  // skips frames while it says so.
  void SetPushback(std::shared_ptr<PushbackGate> gate);
  // The sender that carries the stream's track (null: none).
  void SetSender(std::shared_ptr<rtc::peer::RtpSender> sender);
  // The encoder's bitrate changed without a new generation (live rate
  // control): the pacer's encoder target follows.
  void SetEncoderTarget(std::int64_t bps);

  // PrimaryKeyframeSource: the current generation's encoder, and a repair
  // keyframe of it (false once it is retired or no longer current).
  std::optional<rtc::pacing::KeyframeEncoder> PrimaryEncoder() override;
  bool ForceKeyframeForRepair(rtc::pacing::KeyframeEncoder encoder, bool primary) override;
  // Shuts the media, stops everything and waits for every task.
  void Close();

  std::uint64_t CurrentGeneration() const { return current_generation_.load(); }
  const StreamCounters& counters() const { return counters_; }
  const WriteCounters& write_counters() const { return write_counters_; }
  const EncoderRegistry& registry() const { return registry_; }
  FailureReporter& reporter() { return *reporter_; }
  std::shared_ptr<video::Encoder> encoder() const;
  std::shared_ptr<video::CaptureSource> source() const;
  // Producers running for a track (by TrackDiagnosticID), the stream's
  // generations and whatever else counts in the same ProducerCounts.
  std::int64_t ProducerCount(std::uint64_t track_id) const;
  const std::shared_ptr<ProducerCounts>& producer_counts() const { return producers_; }

 private:
  friend struct TerminalRun;

  std::shared_ptr<Generation> NewStreamLocked(std::shared_ptr<video::Encoder> encoder);
  std::shared_ptr<Generation> ScheduleStreamLocked(std::shared_ptr<video::Encoder> encoder);
  // Marks the generation draining and closes its stop.
  static void StopGeneration(Generation& g);
  void StopStreamLocked();
  void Launch(std::shared_ptr<Generation> g);
  void RunGeneration(const std::shared_ptr<Generation>& g);
  // Retires encoders that no generation uses any more.
  void RetireUnused(std::vector<std::shared_ptr<video::Encoder>> encoders);

  bool InternalForceKeyframe(const std::shared_ptr<video::Encoder>& encoder);
  bool SafeForceKeyframe(const std::shared_ptr<video::Encoder>& encoder);
  // Opens a stopped capture again; when it opened and `g` is still current,
  // the new source is installed and a new generation takes over (true).
  bool ReopenSource(const std::shared_ptr<Generation>& g,
                    const std::shared_ptr<video::CaptureSource>& stopped);
  // The registry retired it: so does the peer's keyframe limiter.
  void NoteRetired(const video::Encoder* encoder);
  std::optional<rtc::pacing::RepairTarget> ResolveRepairTarget();
  void SendKeyframeNotice();

  // Terminal failures (terminal_recovery.cpp): whether the error was taken,
  // which ends the producer.
  bool HandleTerminal(const std::shared_ptr<Generation>& g, const Error& err,
                      std::string_view label);
  void SuperviseTerminalRun(std::shared_ptr<TerminalRun> run);
  bool TerminalRunCurrentLocked(const TerminalRun& run) const;
  // A generation is running with the current encoder on the current track;
  // mu_ held.
  bool RunsCurrentMediaLocked() const;

  std::uint64_t EncoderId(const void* encoder);

  // Runs `fn` on a thread of the stream's; Close joins them all. False,
  // and `fn` dropped, once Close has begun.
  bool Spawn(std::function<void()> fn);

  StreamEnv env_;
  Clock& clock_;
  std::shared_ptr<FailureReporter> reporter_;
  EncoderRegistry registry_;
  TrackClocks clocks_;
  PrimaryWriteAuthority authority_;
  WriteCounters write_counters_;
  StreamCounters counters_;
  std::atomic<std::uint64_t> current_generation_{0};
  std::atomic<bool> closed_atomic_{false};
  std::shared_ptr<StreamPacingLink> pacing_;

  mutable std::mutex mu_;
  bool closed_ = false;                                  // guarded by mu_
  std::shared_ptr<rtc::peer::StaticSampleTrack> track_;  // guarded by mu_
  std::shared_ptr<video::Encoder> encoder_;              // guarded by mu_
  std::shared_ptr<video::CaptureSource> source_;         // guarded by mu_
  int monitor_id_ = 0;                                   // guarded by mu_
  StreamQuality quality_;                                // guarded by mu_
  std::shared_ptr<PushbackGate> pushback_;               // guarded by mu_
  std::shared_ptr<Generation> stream_;                   // guarded by mu_
  bool reoffer_stopped_ = false;                         // guarded by mu_
  // Generations not yet ended, for retiring encoders they still use.
  std::vector<std::weak_ptr<Generation>> live_;            // guarded by mu_
  std::vector<std::shared_ptr<video::Encoder>> replaced_;  // guarded by mu_

  mutable std::mutex ids_mu_;
  std::map<const void*, std::uint64_t> encoder_ids_;  // guarded by ids_mu_
  const std::shared_ptr<ProducerCounts> producers_;

  std::mutex tasks_mu_;
  struct Task {
    std::shared_ptr<std::atomic<bool>> finished;
    std::thread thread;
  };
  std::vector<Task> tasks_;    // guarded by tasks_mu_
  bool tasks_closed_ = false;  // guarded by tasks_mu_
};

// The process-wide sequence that numbers stream generations; the first
// number is 1.
std::uint64_t NextMediaSequence();

}  // namespace qv::webrtc
