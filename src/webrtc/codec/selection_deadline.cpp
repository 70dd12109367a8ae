#include "webrtc/codec/selection_deadline.h"

#include <condition_variable>
#include <thread>

#include "core/format.h"
#include "core/log.h"
#include "video/contracts/errors.h"

namespace qv::webrtc {
namespace {

std::int64_t Ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// One start's result slot, shared by the waiting selection and the start's
// task; whichever comes second settles it.
struct StartSlot {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<video::EncoderResult> result;
  bool abandoned = false;
};

}  // namespace

const Error& ErrSelectionDeadline() {
  static const Error kErr = Error::New("selection deadline reached");
  return kErr;
}

bool HungStartRecord::Denied(const std::string& codec) const {
  std::lock_guard lock(mu_);
  return hung_.contains(codec);
}

void HungStartRecord::Note(const std::string& codec, const std::optional<Error>& err) {
  if (codec != "AV1" && codec != "H265") return;
  if (!err || !Is(*err, video::ErrHardwareEncoderStartTimeout())) return;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = hung_.insert(codec).second;
  }
  if (first) {
    log::Printf("[CODEC] %s encoder start hung; not attempted again in this process", codec);
  }
}

HungStartRecord& ProcessHungStarts() {
  static HungStartRecord* const kRecord = new HungStartRecord();
  return *kRecord;
}

VideoSelectionDeadline::VideoSelectionDeadline(EncoderFactory inner, Clock& clock,
                                               Clock::MonoTime start, HungStartRecord& hung)
    : inner_(std::move(inner)),
      clock_(clock),
      hung_(hung),
      hardware_(start + kSelectionHardwareDeadline),
      final_(start + kSelectionFinalDeadline) {}

Clock::WallTime VideoSelectionDeadline::FinalWall() const {
  return clock_.Now() +
         std::chrono::duration_cast<Clock::WallTime::duration>(final_ - clock_.Monotonic());
}

EncoderFactory VideoSelectionDeadline::factory() const {
  return [self = *this](std::string_view codec, const video::EncoderConfig& config) {
    return self.Start(codec, config);
  };
}

video::EncoderResult VideoSelectionDeadline::Start(std::string_view codec_view,
                                                   const video::EncoderConfig& config) const {
  const std::string codec(codec_view);
  if (codec == "AV1" || codec == "H265") {
    if (hung_.Denied(codec)) {
      return Fail(Errorf("%s encoder skipped: its start hung earlier in this process", codec));
    }
    if (hardware_ - clock_.Monotonic() < kSelectionHardwareMinimum) {
      log::Printf("[CODEC] %s not attempted: selection deadline reached, using the fallback codec",
                  codec);
      return Fail(Errorf("%s encoder not started: %w", codec, ErrSelectionDeadline()));
    }
    return StartUnder(codec, config, hardware_);
  }
  if (codec == "H264") {
    if (clock_.Monotonic() < final_) return StartUnder(codec, config, final_);
    log::Print("[CODEC] H264 not attempted: selection deadline reached, using VP8");
    return Fail(Errorf("H264 encoder not started: %w", ErrSelectionDeadline()));
  }
  return inner_(codec, config);
}

video::EncoderResult VideoSelectionDeadline::StartUnder(const std::string& codec,
                                                        const video::EncoderConfig& config,
                                                        Clock::MonoTime deadline) const {
  video::EncoderConfig copy = config;
  const Clock::MonoTime started = clock_.Monotonic();
  copy.selection_deadline =
      clock_.Now() + std::chrono::duration_cast<Clock::WallTime::duration>(deadline - started);
  auto slot = std::make_shared<StartSlot>();
  // The start runs on a task of its own; when the selection has given up by
  // the time it returns, that task disposes of the late result itself.
  std::thread([slot, inner = inner_, codec, copy, &clock = clock_, &hung = hung_, started] {
    video::EncoderResult result = inner(codec, copy);
    std::unique_lock lock(slot->mu);
    if (!slot->abandoned) {
      slot->result = std::move(result);
      lock.unlock();
      slot->cv.notify_all();
      return;
    }
    lock.unlock();
    // The selection (and whoever owns the clock) may be gone once the
    // encoder is closed: read the clock first.
    const std::int64_t ms = Ms(clock.Monotonic() - started);
    hung.Note(codec, result ? std::nullopt : std::optional<Error>(result.error()));
    if (result && *result) {
      (*result)->Close();
      log::Printf("[CODEC] late %s encoder closed %d ms after its start", codec, ms);
    }
  }).detach();

  std::unique_lock lock(slot->mu);
  const auto wait = (deadline - clock_.Monotonic()) + kSelectionGrace;
  const bool arrived =
      WaitFor(clock_, lock, slot->cv, {}, wait, [&] { return slot->result.has_value(); });
  if (arrived) {
    video::EncoderResult result = std::move(*slot->result);
    lock.unlock();
    hung_.Note(codec, result ? std::nullopt : std::optional<Error>(result.error()));
    return result;
  }
  slot->abandoned = true;
  lock.unlock();
  log::Printf("[CODEC] %s encoder start abandoned after %d ms (selection deadline)", codec,
              Ms(clock_.Monotonic() - started));
  return Fail(Errorf("%s encoder start abandoned: %w", codec, ErrSelectionDeadline()));
}

}  // namespace qv::webrtc
