#include "rtc/pacing/keyframe_limiter.h"

#include <vector>

#include "core/format.h"
#include "core/log.h"

namespace qv::rtc::pacing {

KeyframeLimiter::KeyframeLimiter(KeyframeLimiterOptions options)
    : clock_(*options.clock),
      legacy_(options.legacy ? std::move(options.legacy)
                             : std::function<bool()>([] { return false; })),
      log_(std::move(options.log)) {}

KeyframeLimiter::~KeyframeLimiter() { Release(); }

void KeyframeLimiter::Log(std::string_view line) const {
  if (log_) {
    log_(line);
  } else {
    log::Print(line);
  }
}

void KeyframeLimiter::SetClosedTest(std::function<bool()> closed) {
  std::lock_guard lock(mu_);
  closed_ = std::move(closed);
}

bool KeyframeLimiter::LegacyPolicy() const { return legacy_(); }

std::pair<std::chrono::nanoseconds, bool> KeyframeLimiter::NoteRequestLocked(Entry& e,
                                                                             Clock::MonoTime now) {
  if (e.last_request && now - *e.last_request >= kStormSpan) {
    e.storm = false;
    e.recent.clear();
  }
  e.last_request = now;
  e.recent.push_back(now);
  while (e.recent.size() > kStormRequests) e.recent.pop_front();
  if (!e.storm && e.recent.size() == kStormRequests && now - e.recent.front() < kStormSpan) {
    e.storm = true;
  }
  if (!e.storm) return {kWindow, false};
  bool line = false;
  if (!last_storm_log_ || now - *last_storm_log_ >= kStormSpan) {
    last_storm_log_ = now;
    line = true;
  }
  return {kStormWindow, line};
}

KeyframeLimiter::Outcome KeyframeLimiter::Request(std::optional<KeyframeEncoder> encoder,
                                                  bool primary, KeyframeIssueFunc issue) {
  if (!encoder || !issue) return {};
  if (legacy_()) {
    {
      std::lock_guard lock(mu_);
      ++counts_.requested;
      ++counts_.immediate;
    }
    return {.coalesced = false, .issued = issue(*encoder, primary)};
  }
  std::unique_ptr<Timer> stopped;
  bool storm_line = false;
  bool serve_now = false;
  {
    std::lock_guard lock(mu_);
    if (released_ || (closed_ && closed_()) || retired_.contains(*encoder)) {
      ++counts_.requested;
      ++counts_.rejected;
    } else {
      Entry& e = entries_[*encoder];
      const auto now = clock_.Monotonic();
      ++counts_.requested;
      const auto [window, line] = NoteRequestLocked(e, now);
      storm_line = line;
      if (!e.last || now - *e.last >= window) {
        e.last = now;
        e.pending = false;
        e.pending_primary = false;
        e.issue = nullptr;
        stopped = std::move(e.timer);
        e.armed = false;
        ++counts_.immediate;
        serve_now = true;
      } else {
        e.pending = true;
        e.pending_primary = e.pending_primary || primary;
        e.issue = issue;
        ++counts_.coalesced;
        if (!e.armed) {
          const auto wait = window - (now - *e.last);
          const KeyframeEncoder id = *encoder;
          if (e.timer) {
            e.timer->Reset(wait);
          } else {
            e.timer = clock_.AfterFunc(wait, [this, id] { ServeDeferred(id); });
          }
          e.armed = true;
        }
      }
    }
  }
  stopped.reset();
  Outcome out;
  if (serve_now) {
    out.issued = issue(*encoder, primary);
  } else {
    // Coalesced unless rejected (a rejected request set nothing pending).
    std::lock_guard lock(mu_);
    auto it = entries_.find(*encoder);
    out.coalesced = !released_ && it != entries_.end() && it->second.pending;
  }
  if (storm_line) {
    Log(Sprintf("[KEYFRAME] request window=%dms (storm)",
                std::chrono::milliseconds(kStormWindow).count()));
  }
  MaybeLog();
  return out;
}

void KeyframeLimiter::ServeDeferred(KeyframeEncoder encoder) {
  KeyframeIssueFunc issue;
  bool primary = false;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(encoder);
    if (it == entries_.end()) return;
    it->second.armed = false;
    if (!it->second.pending) return;
    Entry& e = it->second;
    const auto now = clock_.Monotonic();
    const std::chrono::nanoseconds window =
        e.storm ? std::chrono::nanoseconds(kStormWindow) : std::chrono::nanoseconds(kWindow);
    if (e.last && now - *e.last < window) {
      // A storm began while this request waited: wait out the wider window.
      if (e.timer) {
        e.timer->Reset(window - (now - *e.last));
        e.armed = true;
      }
      return;
    }
    e.pending = false;
    e.armed = false;
    e.last = now;
    primary = std::exchange(e.pending_primary, false);
    issue = std::exchange(e.issue, nullptr);
    ++counts_.served;
    // The timer stays with the entry (this is its callback); a later
    // request re-arms it with Reset rather than making another.
  }
  if (issue) issue(encoder, primary);
  MaybeLog();
}

void KeyframeLimiter::Retire(KeyframeEncoder encoder) {
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lock(mu_);
    retired_.insert(encoder);
    if (auto it = entries_.find(encoder); it != entries_.end()) {
      timer = std::move(it->second.timer);
      entries_.erase(it);
    }
  }
  if (timer) timer->Stop();
}

void KeyframeLimiter::Release() {
  std::map<KeyframeEncoder, Entry> taken;
  {
    std::lock_guard lock(mu_);
    taken = std::move(entries_);
    entries_.clear();
    retired_.clear();
    released_ = true;
  }
  for (auto& [id, e] : taken) {
    if (e.timer) e.timer->Stop();
  }
}

bool KeyframeLimiter::StormActive(KeyframeEncoder encoder) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(encoder);
  if (it == entries_.end() || !it->second.storm || !it->second.last_request) return false;
  return clock_.Monotonic() - *it->second.last_request < kStormSpan;
}

KeyframeLimiterCounts KeyframeLimiter::Snapshot() const {
  std::lock_guard lock(mu_);
  return counts_;
}

void KeyframeLimiter::MaybeLog() {
  KeyframeLimiterCounts c;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.Monotonic();
    if (last_log_ && now - *last_log_ < kSummaryInterval) return;
    if (counts_ == logged_) return;
    last_log_ = now;
    logged_ = counts_;
    c = counts_;
  }
  Log(Sprintf("[KEYFRAME] summary requested=%d immediate=%d coalesced=%d served=%d rejected=%d",
              c.requested, c.immediate, c.coalesced, c.served, c.rejected));
}

KeyframeLimiter::Outcome RequestPrimaryKeyframe(KeyframeLimiter& limiter,
                                                PrimaryKeyframeSource& source) {
  const auto encoder = source.PrimaryEncoder();
  if (!encoder) return {};
  return limiter.Request(encoder, true, [&source](KeyframeEncoder e, bool primary) {
    return source.ForceKeyframeForRepair(e, primary);
  });
}

KeyframeCadenceMonitor::Observation KeyframeCadenceMonitor::ObserveKeyframe(
    std::int64_t frame_index, std::uint64_t requests, Clock::MonoTime now) {
  Observation o;
  o.expected_frames = expected_;
  const std::uint64_t previous_requests = std::exchange(last_requests_, requests);
  if (!primed_) {
    primed_ = true;
    last_index_ = frame_index;
    return o;
  }
  o.interval_frames = static_cast<int>(frame_index - last_index_);
  last_index_ = frame_index;
  if (expected_ > 0 && requests == previous_requests && 2 * o.interval_frames < expected_) {
    ++consecutive_;
    if (consecutive_ >= kReportAfter && (!last_report_ || now - *last_report_ >= kReportInterval)) {
      last_report_ = now;
      o.report = true;
    }
  } else {
    consecutive_ = 0;
  }
  o.consecutive = consecutive_;
  return o;
}

}  // namespace qv::rtc::pacing
