// The decision engine of automatic quality: six rungs of frame rate and
// bitrate, climbed one at a time after a sustained good network, dropped one
// rung on sustained congestion or to the bottom on severe trouble. Rungs that
// fail soon after being entered are backed off, oscillation freezes the
// ladder, capture and encode cost caps the frame rate, and a very clean fast
// link unlocks rungs 4 and 5.
//
// Pure state and arithmetic on the values it is given: no clock, no lock, no
// I/O. Not thread-safe: the automatic quality loop's task is its only caller.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::webrtc {

// A monotonic instant; the default-constructed value means "not set".
using LadderTime = std::chrono::steady_clock::time_point;

struct AutoRung {
  const char* name;
  int fps;
  std::int64_t kbps;
};
inline constexpr std::array<AutoRung, 6> kAutoRungs{{{"Minimum", 10, 800},
                                                     {"Weak", 15, 1500},
                                                     {"Working", 20, 4000},
                                                     {"Sharp", 30, 8000},
                                                     {"Fast", 30, 16000},
                                                     {"Fast 60", 60, 25000}}};

// The viewer's limits in "auto_settings" mode.
struct AutoLimits {
  std::int64_t bitrate_min_kbps = 0;
  std::int64_t bitrate_max_kbps = 0;
  int fps_min = 0;
  int fps_max = 0;
};

// One step's inputs, read as given.
struct AutoSignals {
  LadderTime now;
  std::int64_t gcc_bps = 0;  // 0 or less: unknown
  int streams = 1;           // video streams sharing the link
  double loss_pct = 0;
  bool loss_known = false;
  std::chrono::nanoseconds queue_age{0};  // pacer queue age, 95th percentile
  bool pushback = false;
  double rtt_ms = 0;
  bool rtt_known = false;
  double sent_kbps = 0;
  bool sent_known = false;
  double motion = 0;  // share of recent steps with screen changes
  bool motion_known = false;
  double cpu_ms = 0;  // capture plus encode per frame
  std::chrono::nanoseconds frame_interval{0};
  std::string codec;
  bool hardware = false;
  std::int64_t encoded_pixels = 0;
  std::optional<AutoLimits> limits;
  double current_scale = 0;
  double pinned_scale = 0;
  bool keyframe_recent = false;
};

struct AutoValues {
  int fps = 0;
  std::int64_t kbps = 0;
  double scale = 1.0;
  std::string label;
  int slot = 0;
  bool pinned = false;
};

struct AutoDecision {
  bool changed = false;
  int slot = 0;
  int fps = 0;
  std::int64_t kbps = 0;
  double scale = 1.0;
  bool fast_link = false;
  std::string reason;
  LadderTime next_up;  // when an upward step becomes possible; unset: none pending
};

// The concrete values of `rung` for these signals (pixel and codec factors,
// limits, pin); none for a rung outside 0..5.
std::optional<AutoValues> AutoValuesFor(int rung, const AutoSignals& s);

class AutoLadder {
 public:
  AutoLadder();

  // A fresh ladder that started at `now` on rung 1: what automatic quality
  // gets each time it starts steering.
  void Reset(LadderTime now);

  // One step of the motion ring: whether frames were captured and whether
  // the screen changed since the last step. The ring covers the last three
  // steps.
  void RecordMotion(bool ticked, bool changed);

  AutoDecision Step(AutoSignals s);

  int slot() const { return slot_; }
  bool fast_link() const { return fast_link_; }
  // The back-off of `rung` in force at `now`, if any.
  std::optional<LadderTime> BackedOffUntil(int rung, LadderTime now) const;
  LadderTime frozen_until() const { return frozen_until_; }

 private:
  struct Change {
    LadderTime at;
    int from, to;
  };
  using Duration = std::chrono::nanoseconds;

  AutoValues CurrentValues(int rung, const AutoSignals& s) const;
  void ObserveRTT(const AutoSignals& s);
  void PruneBackoff();
  bool BackedOff(int rung) const;
  void Block(int rung);
  void ExitFastLink();
  AutoDecision ApplyChange(int to, const std::string& reason);
  AutoDecision Hold(const std::string& reason) const;
  AutoDecision Finish(AutoDecision d, const AutoSignals& s);
  bool Sustain(LadderTime& timer, bool cond, Duration d) const;
  AutoDecision Decide(const AutoSignals& s);

  LadderTime now_;  // the step being taken

  int slot_ = 1;
  LadderTime started_at_;
  bool fast_link_ = false;
  LadderTime fast_link_enter_since_, fast_link_rtt_exit_, fast_link_loss_exit_;
  LadderTime fast_link_since_;
  LadderTime lockout_until_;
  int lockout_level_ = 0;
  LadderTime up_since_;
  bool up_exercised_ = false;
  LadderTime severe_loss_, severe_queue_, severe_rtt_;
  LadderTime cong_loss_, cong_queue_, cong_push_, cong_rtt_;
  LadderTime gcc_low_, r5_motion_since_, r5_leave_since_;
  int cpu_bad_ticks_ = 0;
  int cpu_cap_fps_ = 0;
  LadderTime cpu_clean_at_;
  struct RTTSample {
    LadderTime at;
    double ms;
  };
  std::vector<RTTSample> rtt_samples_;
  std::map<int, LadderTime> entered_at_;
  LadderTime last_change_;
  std::vector<Change> changes_;
  LadderTime frozen_until_;
  int frozen_slot_ = 0;
  std::map<int, LadderTime> backoff_until_;
  std::map<int, int> backoff_level_;
  std::array<int, 4> motion_ticks_{}, motion_changed_{}, motion_weight_{};
  int motion_cursor_ = 0;
  std::string last_reason_;
  AutoValues last_values_;
};

}  // namespace qv::webrtc
