// When the packets of the estimator's probe clusters may leave: one cluster
// at a time, in the order asked for, each at its own rate from the moment it
// starts, until it has sent its minimum of packets and bytes. What the
// estimator learns from a cluster is the rate the link delivered it at, so
// the cluster must leave at the rate it names, not in one burst.
//
// Plain logic on instants given by the caller; no clock, no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "core/clock.h"
#include "rtc/cc/pacer.h"

namespace qv::rtc::pacing {

class ProbeSchedule {
 public:
  // Clusters waiting behind the one sending; older ones give way to newer.
  static constexpr std::size_t kMaxPending = 4;
  // A cluster that cannot gather its minimum once it started ends this long
  // after it started: what it sent is still measured.
  static constexpr std::chrono::milliseconds kMaxClusterTime{100};
  // A cluster with nothing to send at its start (no media yet, padding not
  // there yet) waits this long before it tries again, and is dropped when
  // it could not start within kMaxWait of being asked for.
  static constexpr std::chrono::milliseconds kRetryAfter{5};
  static constexpr std::chrono::seconds kMaxWait{5};
  // The pacer is not woken for a cluster more often than this.
  static constexpr std::chrono::milliseconds kMinWakeGap{1};
  // Padding is asked for no further ahead of the cluster's rate than this
  // (a tick): what is asked for and not sent when the cluster ends is not
  // sent at all, so it must stay small.
  static constexpr std::chrono::milliseconds kPaddingAhead{5};

  // Ignores a cluster without a rate.
  void Add(const rtc::cc::ProbeCluster& cluster, Clock::MonoTime now);
  // The active cluster found nothing to send at its first step: it goes
  // back to wait, first in line, until kRetryAfter from `now`.
  void Defer(Clock::MonoTime now);
  // Whether the active cluster has sent nothing yet.
  bool Unstarted() const { return active_ && active_->sent_packets == 0; }

  // Lowers every cluster's rate to `ceiling_bps` (0 or below: none), its
  // minimum bytes in proportion: a cluster asked for before the ceiling came
  // is held to it as well. Called before every step.
  void Cap(std::int64_t ceiling_bps);

  // The id of the cluster sending at `now`, starting the next one when none
  // is; nullopt with none to send. Ends a cluster past kMaxClusterTime.
  // `queued`: packets wait in the pacer, so a deferred cluster need not
  // wait out its retry (its padding came).
  std::optional<int> Active(Clock::MonoTime now, bool queued = false);
  // Whether the active cluster may send one more packet at `now`: what it
  // sent so far does not exceed its rate times the time since it started.
  bool MaySend(Clock::MonoTime now) const;
  // One packet of the active cluster left; ends it at its minimum.
  void OnSent(std::int64_t bytes);
  // The pacer stepped the active cluster at `now` (whether it sent or not).
  void OnStep(Clock::MonoTime now) { last_step_ = now; }
  // Bytes the active cluster still needs for its minimum (a packet's worth
  // for each missing packet counts as at least one byte).
  std::int64_t Remaining() const;
  // The padding bytes to ask for now: what the cluster still needs, but no
  // more than it sends in kPaddingAhead; 0 with no cluster active.
  std::int64_t PaddingWanted() const;
  // When the pacer should next step for a cluster: its next packet's time,
  // but never sooner than kMinWakeGap after the last step; a cluster not
  // yet started is due at once (or when its retry is). nullopt: none.
  std::optional<Clock::MonoTime> NextStep() const;

  // The active cluster's id, starting none; nullopt: none is active.
  std::optional<int> Current() const {
    return active_ ? std::optional<int>(active_->cluster.id) : std::nullopt;
  }
  bool Idle() const { return !active_ && pending_.empty(); }

 private:
  struct Running {
    rtc::cc::ProbeCluster cluster;
    Clock::MonoTime start{};
    std::int64_t sent_bytes = 0;
    int sent_packets = 0;
  };

  struct Waiting {
    rtc::cc::ProbeCluster cluster;
    Clock::MonoTime asked{};
  };

  std::deque<Waiting> pending_;
  std::optional<Running> active_;
  Clock::MonoTime asked_{};  // the active cluster's
  std::optional<Clock::MonoTime> retry_at_;
  std::optional<Clock::MonoTime> last_step_;
};

}  // namespace qv::rtc::pacing
