// What the viewer's RTCP about each video sender does: PLI and FIR ask for a
// repair keyframe of the encoder behind the sender through the keyframe
// limiter (under the legacy policy with a one-second throttle of its own);
// NACKs are counted and logged (resending is the NACK responder's and the
// pacer's); the primary sender's receiver reports set the peer's loss and
// jitter, feed the TWCC diagnostics and the quality code, and are logged;
// transport-wide feedback goes to the TWCC diagnostics. The stream producers
// note keyframes and writes, which the "[REPAIR]" lines carry.
//
// One registry per peer; one entry per registered sender, whose Handle the
// session installs as that sender's RTCP reader. Thread-safe: readers run on
// the peer's executor, notes on the producers' tasks. The limiter's issue
// function is called without any lock of the registry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "rtc/pacing/keyframe_limiter.h"
#include "rtc/pacing/twcc_diagnostics.h"
#include "rtc/rtcp/packets.h"

namespace qv::rtc::pacing {

enum class RtcpSenderKind : std::uint8_t { kPrimary = 1, kMonitor = 2 };
std::string_view KindName(RtcpSenderKind kind);  // "primary", "monitor", "unknown"

// The encoder behind a sender's stream as it is now.
struct RepairTarget {
  KeyframeEncoder encoder = 0;
  std::int64_t encoder_id = 0;
  std::int64_t track_id = 0;
  std::int64_t generation = 0;  // stream generation (primary) or run id (monitor)
  int monitor_id = 0;
  std::string codec;  // "video/H264"
};

// A keyframe or write the producer notes.
struct KeyframeNote {
  std::int64_t generation = 0;
  std::int64_t encoder_id = 0;
  std::int64_t track_id = 0;
  int monitor_id = 0;
  std::int64_t bytes = 0;
  std::string codec;
};

struct RtcpSenderCounters {
  std::atomic<std::int64_t> pli{0}, fir{0}, nack{0}, refresh_requested{0}, refresh_throttled{0},
      refresh_stale{0}, encoded_keyframes{0}, frame_writes{0}, keyframe_writes{0},
      keyframe_bytes{0};
};

// What a primary receiver report leaves with the peer.
struct PrimaryReportState {
  double last_loss_pct = 0;
  std::uint32_t last_jitter = 0;
  int consecutive_high_loss = 0;
};

struct RtcpSenderRegistryOptions {
  Clock* clock = nullptr;                 // required
  KeyframeLimiter* limiter = nullptr;     // required; outlives the registry
  std::shared_ptr<TwccDiagnostics> twcc;  // may be null
  // Makes the encoder emit a keyframe when it is still live (the repair
  // primitive); the limiter calls it, or the legacy path directly.
  KeyframeIssueFunc force_keyframe;
  std::function<bool()> closed;  // the peer is closed
  // A primary report block (loss in percent): the floor gate and the quality
  // adapter. Called without the registry's lock.
  std::function<void(const rtc::rtcp::ReportBlock&, double loss_pct)> on_primary_report;
  std::string peer_tag;  // tells one peer's RR lines from another's
  LogFn log;             // empty: the process log
};

class RtcpSenderRegistry;

class RtcpSenderEntry {
 public:
  // One RTCP packet about this sender.
  void Handle(const rtc::rtcp::Packet& packet);
  // The stack found a NACK asking for a number too far behind for the
  // receiver to join the frames after it once repaired (it holds them until
  // a keyframe): a repair keyframe through the limiter, as for a PLI, logged
  // as "late-nack".
  void RequestKeyframeForLateRepair();

  void NoteFrameWrite(std::int64_t bytes);
  void NoteKeyframeEncoded(const KeyframeNote& note);
  void NoteKeyframeWrite(const KeyframeNote& note);

  const RtcpSenderCounters& counters() const { return counters_; }
  RtcpSenderKind kind() const { return kind_; }
  bool removed() const { return removed_.load(); }

 private:
  friend class RtcpSenderRegistry;
  using Resolver = std::function<std::optional<RepairTarget>()>;
  RtcpSenderEntry(RtcpSenderRegistry& registry, RtcpSenderKind kind, int monitor_id,
                  std::function<std::vector<std::uint32_t>()> ssrcs, Resolver resolve);

  bool MatchesSsrc(const std::vector<std::uint32_t>& listed) const;
  void HandleFeedback(bool fir, std::vector<std::uint32_t> ssrcs);
  // A repair keyframe of the encoder behind the sender, if it is live.
  void RequestRepair(std::string_view event, const std::vector<std::uint32_t>& ssrcs);
  void HandleReport(const rtc::rtcp::ReportBlock& block);
  void LogFeedback(std::string_view event, const std::vector<std::uint32_t>& ssrcs,
                   const std::optional<RepairTarget>& target, bool issued);
  void LogKeyframe(std::string_view event, const KeyframeNote& note);
  std::string StreamName() const;

  RtcpSenderRegistry& registry_;
  const RtcpSenderKind kind_;
  const int monitor_id_;
  const std::function<std::vector<std::uint32_t>()> ssrcs_;
  const Resolver resolve_;
  std::atomic<bool> removed_{false};
  RtcpSenderCounters counters_;

  std::mutex log_mu_;
  std::optional<Clock::MonoTime> last_feedback_log_, last_nack_log_, last_high_loss_log_,
      last_encoded_log_, last_write_log_, last_report_log_;  // guarded by log_mu_
  std::optional<rtc::rtcp::ReportBlock> worst_report_;       // since the last RR line; log_mu_
  std::optional<Clock::MonoTime> last_refresh_;              // the reader's own (legacy throttle)
};

class RtcpSenderRegistry {
 public:
  explicit RtcpSenderRegistry(RtcpSenderRegistryOptions options);

  // `sender` is the sender's identity. None after ShutdownAll; the existing
  // entry when the sender is registered already. A primary registration
  // becomes the primary entry.
  std::shared_ptr<RtcpSenderEntry> Register(const void* sender, RtcpSenderKind kind, int monitor_id,
                                            std::function<std::vector<std::uint32_t>()> ssrcs,
                                            std::function<std::optional<RepairTarget>()> resolve);
  // The sender's stream stops: its entry reads no more.
  void Remove(const void* sender);
  void ShutdownAll();
  std::shared_ptr<RtcpSenderEntry> Primary() const;
  std::shared_ptr<RtcpSenderEntry> EntryFor(const void* sender) const;

  std::int64_t PliCount() const { return pli_.load(); }
  std::int64_t FirCount() const { return fir_.load(); }
  PrimaryReportState PrimaryReports() const;

 private:
  friend class RtcpSenderEntry;
  void Log(std::string_view line) const;

  const RtcpSenderRegistryOptions opts_;
  mutable std::mutex mu_;
  std::map<const void*, std::shared_ptr<RtcpSenderEntry>> entries_;  // guarded by mu_
  std::shared_ptr<RtcpSenderEntry> primary_;                         // guarded by mu_
  bool shutdown_ = false;                                            // guarded by mu_
  PrimaryReportState reports_;                                       // guarded by mu_
  std::atomic<std::int64_t> pli_{0}, fir_{0};
};

}  // namespace qv::rtc::pacing
