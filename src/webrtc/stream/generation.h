// The records a primary stream hands to its tasks: one generation per
// producer, one terminal run per terminal encoder failure. Internal to the
// stream package.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/done_signal.h"
#include "rtc/peer/sample_track.h"
#include "video/contracts/capture.h"
#include "video/contracts/encoder.h"
#include "webrtc/stream/primary_stream.h"
#include "webrtc/stream/write_admission.h"

namespace qv::webrtc {

// Made by the scheduler under the stream's lock and handed to exactly one
// producer task; only `stopped` changes after that.
struct Generation {
  std::uint64_t id = 0;
  std::uint64_t encoder_id = 0;
  std::uint64_t track_id = 0;
  std::shared_ptr<video::Encoder> encoder;
  std::shared_ptr<rtc::peer::StaticSampleTrack> track;
  std::shared_ptr<DoneSignal> done = std::make_shared<DoneSignal>();
  std::shared_ptr<DoneSignal> previous_done;  // null: nothing to wait for
  std::shared_ptr<ProducerObservation> observation = std::make_shared<ProducerObservation>(0);
  // Where the generation is listed as a producer (registry_id 0: nowhere).
  mediaregistry::PeerMedia media;
  std::uint64_t registry_id = 0;

  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<bool> stopped{false};
  bool frame_ready = false;  // guarded by mu: the source stored a new frame
  bool bind_ready = false;   // guarded by mu: a sender bound the track

  // The source's frame listener: wakes the producer for the new frame.
  void NoteFrame() {
    {
      std::lock_guard lock(mu);
      frame_ready = true;
    }
    cv.notify_all();
  }

  // The track clock's bind listener: wakes the producer for the new sender.
  void NoteBind() {
    {
      std::lock_guard lock(mu);
      bind_ready = true;
    }
    cv.notify_all();
  }

  // Closes the stop signal once, whoever asks.
  void Stop() {
    {
      std::lock_guard lock(mu);
      stopped.store(true);
    }
    cv.notify_all();
  }
};

inline constexpr std::chrono::seconds kTerminalAbortBudget{3};
inline constexpr std::chrono::seconds kTerminalReadyBudget{10};
inline constexpr std::chrono::seconds kTerminalCleanupBudget{15};

// One terminal encoder failure, owned by its supervising task.
struct TerminalRun {
  std::string label;
  std::shared_ptr<Generation> generation;
  std::shared_ptr<video::Encoder> encoder;
  std::shared_ptr<rtc::peer::StaticSampleTrack> track;
  std::shared_ptr<video::CaptureSource> source;
  int monitor_id = 0;
  int width = 0;  // the failed encoder's frame size
  int height = 0;
  Clock::MonoTime t0{};
  Clock::WallTime t0_wall{};
  std::string cause;
  StreamQuality quality;
  std::uint64_t quality_revision = 0;
};

}  // namespace qv::webrtc
