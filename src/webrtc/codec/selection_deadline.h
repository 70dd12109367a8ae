// The deadlines of one codec selection, so that a hardware encoder whose
// start hangs cannot hold the answer back: AV1 and H.265 starts get until 6 s
// after the selection began (and are not attempted with less than 500 ms
// left), H.264 until 8 s; VP8 runs directly. A start still running 300 ms
// after its deadline is abandoned: the selection moves on, and the encoder
// that arrives later is closed by the start's own task. Times come from the
// injected clock.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "webrtc/codec/factories.h"

namespace qv::webrtc {

inline constexpr std::chrono::seconds kSelectionHardwareDeadline{6};
inline constexpr std::chrono::seconds kSelectionFinalDeadline{8};
inline constexpr std::chrono::milliseconds kSelectionHardwareMinimum{500};
inline constexpr std::chrono::milliseconds kSelectionGrace{300};

// "selection deadline reached": every refusal and abandonment wraps it.
const Error& ErrSelectionDeadline();

// Hardware codecs ("AV1", "H265") whose start hung with "video: hardware
// encoder start timed out"; refused for the rest of the process. Thread-safe.
class HungStartRecord {
 public:
  bool Denied(const std::string& codec) const;
  void Note(const std::string& codec, const std::optional<Error>& err);

 private:
  mutable std::mutex mu_;
  std::set<std::string> hung_;  // guarded by mu_
};

// The process's record.
HungStartRecord& ProcessHungStarts();

class VideoSelectionDeadline {
 public:
  // `clock` and `hung` must outlive every start this deadline begins, late
  // ones included.
  VideoSelectionDeadline(EncoderFactory inner, Clock& clock, Clock::MonoTime start,
                         HungStartRecord& hung = ProcessHungStarts());

  Clock::MonoTime hardware() const { return hardware_; }
  Clock::MonoTime final_deadline() const { return final_; }
  // The final instant as wall time (for contexts and the configuration).
  Clock::WallTime FinalWall() const;

  // The inner factory under the deadlines.
  EncoderFactory factory() const;

 private:
  video::EncoderResult Start(std::string_view codec, const video::EncoderConfig& config) const;
  video::EncoderResult StartUnder(const std::string& codec, const video::EncoderConfig& config,
                                  Clock::MonoTime deadline) const;

  EncoderFactory inner_;
  Clock& clock_;
  HungStartRecord& hung_;
  Clock::MonoTime hardware_;
  Clock::MonoTime final_;
};

}  // namespace qv::webrtc
