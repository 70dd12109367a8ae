#include "webrtc/quality/auto_ladder.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace qv::webrtc {
namespace {

using namespace std::chrono_literals;

constexpr double kFullHDPixels = 2073600;
constexpr auto kWarmup = 5s;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

double CodecFactor(const std::string& codec) {
  const std::string c = Lower(codec);
  if (c.find("hevc") != std::string::npos || c.find("h265") != std::string::npos) return 0.8;
  if (c.find("av1") != std::string::npos) return 0.7;
  return 1.0;
}

bool IsVP8(const std::string& codec) { return Lower(codec).find("vp8") != std::string::npos; }

std::int64_t RoundHalfAway(double v) { return static_cast<std::int64_t>(std::llround(v)); }

AutoValues PlainValues(int rung) {
  const AutoRung& r = kAutoRungs[static_cast<std::size_t>(rung)];
  return {r.fps, r.kbps, rung == 0 ? 0.75 : 1.0, r.name, rung, false};
}

}  // namespace

std::optional<AutoValues> AutoValuesFor(int rung, const AutoSignals& s) {
  if (rung < 0 || rung > 5) return std::nullopt;
  const AutoRung& r = kAutoRungs[static_cast<std::size_t>(rung)];
  AutoValues v{r.fps, r.kbps, 1.0, r.name, rung, false};
  double kbps = static_cast<double>(r.kbps);
  if (rung >= 2) {
    const double pixels =
        s.encoded_pixels > 0 ? static_cast<double>(s.encoded_pixels) : kFullHDPixels;
    kbps = static_cast<double>(RoundHalfAway(kbps * std::clamp(pixels / kFullHDPixels, 0.5, 2.0)));
  }
  if (rung >= 3) kbps = static_cast<double>(RoundHalfAway(kbps * CodecFactor(s.codec)));
  std::int64_t k = static_cast<std::int64_t>(kbps);
  if (IsVP8(s.codec) && rung == 4) k = std::min<std::int64_t>(k, 12000);
  const std::int64_t ceiling = rung <= 3 ? 30000 : 50000;
  k = std::clamp<std::int64_t>(k, 500, ceiling);
  k = (k + 50) / 100 * 100;
  if (s.limits) {
    if (k < s.limits->bitrate_min_kbps) {
      k = s.limits->bitrate_min_kbps;
    } else if (k > s.limits->bitrate_max_kbps) {
      k = s.limits->bitrate_max_kbps;
    }
    const int lo = s.limits->fps_min;
    const int hi = std::max(s.limits->fps_max, s.limits->fps_min);
    int best = 0;
    for (int candidate : {10, 15, 20, 30, 60}) {
      if (candidate < lo || candidate > hi) continue;
      if (best == 0 || std::abs(candidate - r.fps) < std::abs(best - r.fps)) best = candidate;
    }
    v.fps = best != 0 ? best : lo;
  }
  v.kbps = k;
  if (s.pinned_scale > 0) {
    v.scale = s.pinned_scale;
    v.pinned = true;
  } else {
    v.scale = rung == 0 ? 0.75 : 1.0;
  }
  return v;
}

AutoLadder::AutoLadder() { last_values_ = PlainValues(1); }

void AutoLadder::Reset(LadderTime now) {
  *this = AutoLadder();
  started_at_ = now;
  entered_at_[1] = now;
}

void AutoLadder::RecordMotion(bool ticked, bool changed) {
  const auto i = static_cast<std::size_t>(motion_cursor_);
  if (ticked) ++motion_ticks_[i];
  if (changed) ++motion_changed_[i];
  ++motion_weight_[i];
  motion_cursor_ = (motion_cursor_ + 1) % 4;
  const auto n = static_cast<std::size_t>(motion_cursor_);
  motion_ticks_[n] = motion_changed_[n] = motion_weight_[n] = 0;
}

std::optional<LadderTime> AutoLadder::BackedOffUntil(int rung, LadderTime now) const {
  auto it = backoff_until_.find(rung);
  if (it == backoff_until_.end() || now >= it->second) return std::nullopt;
  return it->second;
}

bool AutoLadder::Sustain(LadderTime& timer, bool cond, Duration d) const {
  if (!cond) {
    timer = {};
    return false;
  }
  if (timer == LadderTime{}) timer = now_;
  return now_ - timer >= d;
}

AutoValues AutoLadder::CurrentValues(int rung, const AutoSignals& s) const {
  int from = rung;
  if (rung == 5 && !(s.hardware && !IsVP8(s.codec) && s.motion_known)) from = 4;
  auto v = AutoValuesFor(from, s);
  if (!v) return {};
  v->slot = rung;
  if (cpu_cap_fps_ > 0 && cpu_cap_fps_ < v->fps) v->fps = cpu_cap_fps_;
  return *v;
}

void AutoLadder::ObserveRTT(const AutoSignals& s) {
  std::erase_if(rtt_samples_, [&](const RTTSample& r) { return now_ - r.at >= 60s; });
  if (s.rtt_known && s.rtt_ms >= 0) rtt_samples_.push_back({now_, s.rtt_ms});
}

void AutoLadder::PruneBackoff() {
  const bool forgive = last_change_ != LadderTime{} && now_ - last_change_ >= 300s;
  for (auto it = backoff_level_.begin(); it != backoff_level_.end();) {
    if (it->second <= 0 || (forgive && it->first > slot_)) {
      backoff_until_.erase(it->first);
      it = backoff_level_.erase(it);
    } else {
      ++it;
    }
  }
}

bool AutoLadder::BackedOff(int rung) const { return BackedOffUntil(rung, now_).has_value(); }

void AutoLadder::Block(int rung) {
  if (rung <= 1) return;
  const int level = backoff_level_[rung]++;
  const Duration hold = level >= 3 ? Duration(480s) : Duration(60s) * (1 << level);
  backoff_until_[rung] = now_ + hold;
}

void AutoLadder::ExitFastLink() {
  fast_link_ = false;
  fast_link_enter_since_ = fast_link_rtt_exit_ = fast_link_loss_exit_ = {};
  const int level = lockout_level_++;
  const Duration hold = level >= 4 ? Duration(600s) : Duration(60s) * (1 << level);
  lockout_until_ = now_ + std::min<Duration>(hold, 600s);
}

AutoDecision AutoLadder::ApplyChange(int to, const std::string& reason) {
  const int from = slot_;
  if (fast_link_ && to < from && !(from == 5 && to == 4 && reason == "static")) {
    ExitFastLink();
    if (from > 3 && to < 3) to = 3;
  }
  slot_ = to;
  entered_at_[to] = now_;
  last_change_ = now_;
  up_since_ = {};
  up_exercised_ = false;
  severe_loss_ = severe_queue_ = severe_rtt_ = {};
  cong_loss_ = cong_queue_ = cong_push_ = cong_rtt_ = {};
  gcc_low_ = r5_motion_since_ = r5_leave_since_ = {};
  fast_link_rtt_exit_ = fast_link_loss_exit_ = {};
  last_values_ = PlainValues(to);
  changes_.push_back({now_, from, to});
  last_reason_ = reason;
  if (to < from && from >= 2) {
    auto it = entered_at_.find(from);
    if (it != entered_at_.end() && it->second != LadderTime{} && now_ - it->second < 30s) {
      Block(from);
    }
  }
  std::erase_if(changes_, [&](const Change& c) { return now_ - c.at >= 120s; });
  if (changes_.size() > 6) {
    frozen_slot_ = std::min(from, to);
    frozen_until_ = now_ + 120s;
    slot_ = frozen_slot_;
    entered_at_[frozen_slot_] = now_;
    changes_.clear();
  }
  AutoDecision d;
  d.changed = true;
  d.slot = slot_;
  d.fast_link = fast_link_;
  d.reason = reason;
  return d;
}

AutoDecision AutoLadder::Hold(const std::string& reason) const {
  AutoDecision d;
  d.slot = slot_;
  d.fast_link = fast_link_;
  d.reason = reason;
  return d;
}

AutoDecision AutoLadder::Finish(AutoDecision d, const AutoSignals& s) {
  if (!AutoValuesFor(d.slot, s)) {
    d.slot = 1;
    slot_ = 1;
  }
  const AutoValues v = CurrentValues(d.slot, s);
  if (v.fps != last_values_.fps || v.kbps != last_values_.kbps) d.changed = true;
  last_values_ = v;
  d.fps = v.fps;
  d.kbps = v.kbps;
  d.scale = v.scale;
  if (d.changed && d.reason.empty()) d.reason = last_reason_;
  return d;
}

AutoDecision AutoLadder::Step(AutoSignals s) {
  if (started_at_ == LadderTime{}) {
    started_at_ = s.now == LadderTime{} ? LadderTime{} + 1ns : s.now;
    entered_at_[1] = started_at_;
    slot_ = 1;
  }
  now_ = std::max(s.now, started_at_);
  s.now = now_;
  s.streams = std::max(s.streams, 1);
  ObserveRTT(s);
  PruneBackoff();
  int ticks = 0, changed = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    ticks += motion_ticks_[i];
    changed += motion_changed_[i];
  }
  if (ticks > 0) {
    s.motion = static_cast<double>(changed) / ticks;
    s.motion_known = true;
  }
  if (!AutoValuesFor(slot_, s)) slot_ = 1;
  return Finish(Decide(s), s);
}

AutoDecision AutoLadder::Decide(const AutoSignals& s) {
  const bool warmup = now_ - started_at_ < kWarmup;
  const bool est_known = s.gcc_bps > 0;
  const double per_stream = static_cast<double>(s.gcc_bps) / s.streams;
  const double cur_kbps = static_cast<double>(CurrentValues(slot_, s).kbps);
  const bool have_rtt = !rtt_samples_.empty();
  // The lowest round-trip time of the last minute; without samples every
  // condition on it is off.
  double baseline = s.rtt_ms;
  if (have_rtt) {
    baseline = rtt_samples_.front().ms;
    for (const auto& r : rtt_samples_) baseline = std::min(baseline, r.ms);
  }
  const bool rtt_ok = !s.rtt_known || !have_rtt || s.rtt_ms <= baseline + 50;
  const bool frozen = frozen_until_ != LadderTime{} && now_ < frozen_until_;

  // 1. Fast link.
  if (fast_link_) {
    if (last_change_ != LadderTime{} && now_ - fast_link_since_ >= 600s) lockout_level_ = 0;
    bool exit = Sustain(fast_link_loss_exit_, s.loss_known && s.loss_pct > 2, 5s);
    if (!exit) exit = Sustain(fast_link_rtt_exit_, s.rtt_known && s.rtt_ms > 20, 5s);
    if (exit) {
      if (slot_ <= 3) {
        ExitFastLink();
        up_since_ = {};
        up_exercised_ = false;
        last_reason_ = "capacity";
        return Hold("capacity");
      }
      return ApplyChange(3, "capacity");
    }
  } else {
    const auto r4 = AutoValuesFor(4, s);
    const bool lockout_over = lockout_until_ == LadderTime{} || now_ > lockout_until_;
    const bool entry = s.rtt_known && s.rtt_ms <= 8 && s.loss_known && s.loss_pct < 0.5 &&
                       s.queue_age < 50ms && est_known && per_stream >= 1.25 * cur_kbps * 1000 &&
                       per_stream >= 1.25 * static_cast<double>(r4->kbps) * 1000 && !frozen &&
                       lockout_over;
    if (Sustain(fast_link_enter_since_, entry, 5s) && !warmup) {
      fast_link_ = true;
      fast_link_since_ = now_;
      fast_link_enter_since_ = fast_link_rtt_exit_ = fast_link_loss_exit_ = {};
    }
  }

  // 2. Severe trouble drops to the bottom, even during warm-up.
  const bool sev_loss = Sustain(severe_loss_, s.loss_known && s.loss_pct > 10, 2s);
  const bool sev_queue = Sustain(severe_queue_, s.queue_age > 1s, 2s);
  const bool sev_rtt =
      Sustain(severe_rtt_, s.rtt_known && have_rtt && s.rtt_ms > baseline + 400, 2s);
  if ((sev_loss || sev_queue || sev_rtt) && slot_ != 0) {
    return ApplyChange(0, sev_queue ? "queue" : sev_rtt ? "rtt" : "loss");
  }

  // 3. Congestion.
  const bool queue_hot = s.queue_age > 250ms;
  const bool rtt_high = s.rtt_known && have_rtt && s.rtt_ms > baseline + 150;
  const bool j = s.loss_known && s.loss_pct > 3 &&
                 (s.queue_age > 100ms || (s.rtt_known && have_rtt && s.rtt_ms > baseline + 50));
  const bool k = s.loss_known && s.loss_pct > 3 && est_known && per_stream < 0.9 * cur_kbps * 1000;
  const bool c_loss = Sustain(cong_loss_, j || k, 4s);
  const bool c_queue = Sustain(cong_queue_, queue_hot, 1s);
  const bool c_push = Sustain(cong_push_, s.pushback, 2s);
  const bool c_rtt = Sustain(cong_rtt_, rtt_high, 2s);
  if ((c_loss || c_queue || c_push || c_rtt) && !(warmup && !fast_link_)) {
    if (fast_link_ && slot_ >= 4) return ApplyChange(3, "loss");
    if (slot_ == 1 && !(j || queue_hot || rtt_high || s.pushback)) {
      // Rung 1 does not fall on loss against the estimate alone.
      cong_loss_ = {};
    } else if (slot_ != 0) {
      return ApplyChange(slot_ - 1, c_queue || c_push ? "queue" : c_rtt ? "rtt" : "loss");
    }
  }

  // 4. The estimate stays well below the rate the rung asks for.
  const bool gcc_low = est_known && per_stream < 0.7 * cur_kbps * 1000 && !j && !k &&
                       s.queue_age <= 100ms && rtt_ok && s.sent_known &&
                       s.sent_kbps >= 0.4 * cur_kbps && !s.keyframe_recent && !fast_link_;
  if (Sustain(gcc_low_, gcc_low, 6s) && !warmup && slot_ > 1) {
    return ApplyChange(slot_ - 1, "capacity");
  }

  // 5. Capture and encode cost.
  std::string provisional = last_reason_.empty() ? "warmup" : last_reason_;
  const double interval_ms = std::chrono::duration<double, std::milli>(s.frame_interval).count();
  if (s.cpu_ms > 0 && interval_ms > 0 && s.cpu_ms > 0.75 * interval_ms) {
    ++cpu_bad_ticks_;
    cpu_clean_at_ = {};
  } else {
    cpu_bad_ticks_ = 0;
    if (cpu_cap_fps_ > 0) {
      if (cpu_clean_at_ == LadderTime{}) cpu_clean_at_ = now_;
      if (now_ - cpu_clean_at_ >= 60s) {
        cpu_cap_fps_ = 0;
        cpu_clean_at_ = {};
        provisional = "cpu";
      }
    }
  }
  if (cpu_bad_ticks_ >= 6) {
    const int fps = CurrentValues(slot_, s).fps;
    const int cap = fps >= 60 ? 30 : fps >= 30 ? 20 : fps >= 20 ? 15 : 10;
    if (cpu_cap_fps_ == 0 || cap < cpu_cap_fps_) cpu_cap_fps_ = cap;
    cpu_bad_ticks_ = 0;
    AutoDecision d = Hold("cpu");
    d.changed = true;
    return d;
  }

  // 6. Freeze after oscillating.
  if (frozen) {
    if (slot_ > frozen_slot_) {
      slot_ = frozen_slot_;
      entered_at_[slot_] = now_;
    } else if (slot_ < frozen_slot_) {
      frozen_slot_ = slot_;
    }
    up_since_ = {};
    up_exercised_ = false;
    last_reason_ = "backoff";
    return Hold("backoff");
  }

  // 7. Rung 5 needs a hardware encoder and a moving screen.
  if (fast_link_ && slot_ == 4 && s.hardware && !IsVP8(s.codec) && s.motion_known) {
    if (Sustain(r5_motion_since_, s.motion >= 0.5 && !warmup, 10s) && !BackedOff(5)) {
      return ApplyChange(5, "capacity");
    }
  } else {
    r5_motion_since_ = {};
  }

  // 8. A static screen leaves rung 5.
  if (fast_link_ && slot_ == 5 && s.motion_known) {
    if (Sustain(r5_leave_since_, s.motion < 0.2, 30s)) {
      Block(5);
      return ApplyChange(4, "static");
    }
  } else {
    r5_leave_since_ = {};
  }

  // 9. A fast link goes straight to rung 4.
  if (fast_link_ && !warmup && slot_ < 4) return ApplyChange(4, "lan");

  // 10. Upward step.
  if (!fast_link_ && !warmup && slot_ < 3) {
    const int next = slot_ + 1;
    const auto nv = AutoValuesFor(next, s);
    if (s.sent_known && s.sent_kbps >= 0.6 * cur_kbps) up_exercised_ = true;
    const bool up = nv && s.loss_known && s.loss_pct < 1 && s.queue_age < 100ms && !s.pushback &&
                    rtt_ok && est_known &&
                    per_stream >= 1.25 * static_cast<double>(nv->kbps) * 1000 &&
                    (!s.motion_known || s.motion >= 0.2) && !BackedOff(next);
    const Duration hold = slot_ <= 1 ? Duration(10s) : Duration(15s);
    const bool held = Sustain(up_since_, up, hold);
    if (!up) {
      up_exercised_ = false;
      std::string reason = "capacity";
      if (!est_known || (s.loss_known && s.loss_pct >= 1)) {
        reason = "capacity";
      } else if (s.motion_known && s.motion < 0.2) {
        reason = "static";
      } else if (BackedOff(next)) {
        reason = "backoff";
      }
      last_reason_ = reason;
      return Hold(reason);
    }
    if (held && up_exercised_) return ApplyChange(next, "capacity");
    if (!held) {
      AutoDecision d = Hold(last_reason_.empty() ? "warmup" : last_reason_);
      d.next_up = up_since_ + hold;
      return d;
    }
  }

  // 11. Explanation.
  std::string reason = provisional;
  if (slot_ == 1 && !fast_link_ && last_reason_.empty()) reason = "floor";
  if (s.motion_known && s.motion < 0.2 && !fast_link_ && slot_ < 3) reason = "static";
  if (slot_ < 3 && BackedOff(slot_ + 1)) reason = "backoff";
  if (warmup) reason = "warmup";
  return Hold(reason);
}

}  // namespace qv::webrtc
