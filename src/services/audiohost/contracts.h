// What a peer of the session and the audio host see of each other. The host
// implements AudioHost and hands each attached peer an AudioBinding; the
// peer gives the host an AudioSink that turns frames into RTP packets of its
// audio track and sends "audio_state" on its reliable control channel. Also
// the two wire messages and the diagnostics section the host answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "services/audioworker/protocol.h"

namespace qv::audiohost {

// One peer's audio output. Both calls may come from any thread, never under
// the host's lock.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual Result<void> WriteAudioFrame(const audioworker::Frame& frame) = 0;
  // One JSON message on the peer's reliable control channel; true when sent.
  virtual bool SendAudioControl(std::string_view bytes) = 0;
};

// The "audio" section of the session diagnostics.
struct AudioDiagnostics {
  std::string state, reason, profile, mix_format;
  int sample_rate = 0, channels = 0;
  std::uint64_t frames_captured = 0, frames_silent = 0, packets_sent = 0, bytes_sent = 0;
  std::uint32_t encode_us_p95 = 0;
  int reopen_count = 0;
  std::uint32_t last_hresult = 0;
  int worker_restarts = 0;
  std::uint64_t audio_dropped = 0, write_errors = 0;
};
json::Value DiagnosticsJson(const AudioDiagnostics& d);

// A peer's attachment to the host.
class AudioBinding {
 public:
  virtual ~AudioBinding() = default;
  // Once; later calls of any method do nothing.
  virtual void Detach() = 0;
  virtual std::optional<AudioDiagnostics> Diagnostics() = 0;
  // The raw bytes of one "audio_control".
  virtual void HandleControl(std::string_view bytes) = 0;
  // Whether the peer's connection is "connected", in the order the peer saw
  // its states.
  virtual void SetConnected(bool connected) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Null when the sink is null or the host is closed.
  virtual std::shared_ptr<AudioBinding> AttachAudio(std::shared_ptr<AudioSink> sink) = 0;
};

// "audio_control" as the viewer sends it. A message whose known keys have
// the wrong types does not decode (none); "bitrate_kbps" is checked and
// ignored.
struct AudioControl {
  std::int64_t v = 0;
  std::optional<bool> enabled;
  std::string profile;
};
std::optional<AudioControl> DecodeAudioControl(std::string_view bytes);

// "audio_state", keys in the wire's order; an empty reason is omitted.
std::string AudioStateMessage(std::string_view state, std::string_view reason);

}  // namespace qv::audiohost
