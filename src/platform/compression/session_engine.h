// The codec under a CoreSession: takes I420 frames and answers, for every
// accepted frame, what the macOS output callback would be handed (status,
// info flags, the sample with its sync attachment, length-prefixed NAL units
// and the format description's parameter sets). Everything the session contract fixes
// (keyframe cadence, re-arming, Annex B, the output buffer) lives in
// CoreSession, so x264, x265 and the scripted fake differ only here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/compression/compression_session.h"

namespace qv::platform {

struct I420View {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  int stride_y = 0;
  int stride_uv = 0;
  int width = 0;
  int height = 0;
};

struct EngineSample {
  // The first sample attachment: none at all, or a dictionary with or
  // without the not-sync key.
  enum class Sync { kNoAttachments, kNoNotSyncKey, kNotSync, kSync };
  Sync sync = Sync::kNoNotSyncKey;
  bool has_data = true;
  std::vector<std::uint8_t> nal_units;  // length-prefixed
  bool has_format = true;
  // The NAL unit header length the format description reports; nullopt
  // when the query fails (taken as 4).
  std::optional<int> nal_length_size = 4;
  // H.264: SPS, PPS. HEVC: VPS, SPS, PPS. nullopt: that set is unreadable.
  std::vector<std::optional<std::vector<std::uint8_t>>> parameter_sets;
};

// One output callback.
struct EngineOutput {
  int status = kSessionOK;
  int info_flags = 0;
  std::optional<EngineSample> sample;
};

struct EngineParams {
  SessionCodec codec = SessionCodec::kH264;
  int width = 0;
  int height = 0;
  int bitrate = 0;
  int fps = 0;
  int keyframe_interval = 1;
  ProfileLevel profile_level;  // H.264
};

class SessionEngine {
 public:
  virtual ~SessionEngine() = default;
  // Submits one frame. A non-zero return is the submission's failing status
  // (no callback). On 0, `out` holds the frame's callback.
  virtual int Encode(const I420View& frame, std::int64_t pts, bool force_keyframe,
                     EngineOutput* out) = 0;
  // 0 or a failing status.
  virtual int SetBitrate(int bits_per_second) = 0;
  // Whether a new rate needs a new engine (the library keeps encoding at the
  // old rate when reconfigured). The session then opens one at the new rate
  // with the same parameters while frames go on encoding, and swaps it in.
  virtual bool ReopensForBitrate() const { return false; }
  // The profile-level text read back; empty when unreadable.
  virtual std::string ProfileName() const = 0;
  virtual int UsingHardware() const = 0;
  virtual std::string EncoderID() const = 0;
  // Starts the stream over on the open engine, for a session reset: the
  // next frame (forced a keyframe) refers to nothing before it, and the
  // presentation times may start over. False: it cannot, and the session
  // opens a new engine instead. Reopening x264 costs an open and, at the
  // next frame, first touch of every buffer again; a hardware session has
  // no such cost.
  virtual bool Restart() { return false; }
};

// Opens an engine, or answers the failing status.
using EngineFactory =
    std::function<std::expected<std::unique_ptr<SessionEngine>, int>(const EngineParams&)>;

// A session over engines made by `factory`. For H.264 the first engine is
// asked for the profile-level of (kind, level) and, when refused, once more
// for the automatic level with the retry line logged. The error carries the
// status (SessionStatusOf).
Result<std::unique_ptr<CompressionSession>> NewCoreSession(const SessionConfig& config,
                                                           const Clock& clock,
                                                           EngineFactory factory);

}  // namespace qv::platform
