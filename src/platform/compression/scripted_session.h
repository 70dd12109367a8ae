// The scripted fake: a real CoreSession over an engine whose answers the test
// queues. Every rule of the session (cadence, re-arming, Annex B, the output
// buffer) runs for real; only the codec is replaced. Not thread-safe beyond
// the session's own rules: the test queues answers between calls.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/compression/session_engine.h"

namespace qv::platform {

class SessionScript {
 public:
  // One submitted frame as the engine saw it.
  struct Submission {
    std::int64_t pts = 0;
    bool force_keyframe = false;
    std::uint8_t first_luma = 0;
  };

  // Queues the next answers. A frame with nothing queued gets a keyframe
  // (when forced) or a delta frame of one slice NAL, with the default sets.
  void QueueSubmitStatus(int status);
  void QueueOutput(EngineOutput output);
  // Creation statuses for the next engines (0 opens one).
  void QueueOpenStatus(int status);
  void SetBitrateStatus(int status);
  // Whether the engines restart in place on a session reset (default: no,
  // the session reopens).
  void SetRestartInPlace(bool in_place);
  int Restarts() const;
  void SetCodec(SessionCodec codec);

  std::vector<Submission> Submissions() const;
  std::vector<EngineParams> Opens() const;
  // Records an engine opening and answers its queued status (the factory's
  // half of the script).
  int RecordOpen(const EngineParams& params);
  std::vector<int> Bitrates() const;

  // A well-formed sample: length-prefixed `nal_units`, sync per keyframe,
  // and the codec's parameter sets.
  static EngineSample MakeSample(SessionCodec codec, bool keyframe,
                                 std::vector<std::vector<std::uint8_t>> nal_units);
  static std::vector<std::uint8_t> DefaultSet(SessionCodec codec, std::size_t index);

 private:
  friend class ScriptedEngine;
  mutable std::mutex mu_;
  SessionCodec codec_ = SessionCodec::kH264;
  std::deque<int> submit_status_;
  std::deque<EngineOutput> outputs_;
  std::deque<int> open_status_;
  int bitrate_status_ = 0;
  bool restart_in_place_ = false;
  int restarts_ = 0;
  std::vector<Submission> submissions_;
  std::vector<EngineParams> opens_;
  std::vector<int> bitrates_;
};

// A factory of engines driven by `script`.
EngineFactory ScriptedEngineFactory(std::shared_ptr<SessionScript> script);

}  // namespace qv::platform
