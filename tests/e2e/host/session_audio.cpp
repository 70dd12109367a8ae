#include "session_audio.h"

#include <string_view>

#include "core/log.h"
#include "host_kit.h"

namespace qv::e2e {

std::shared_ptr<audiohost::Host> WireAudio(int argc, char** argv, webrtc::Config& cfg) {
  if (HasFlag(argc, argv, "--audio-unsupported")) {
    cfg.audio = [] { return webrtc::AudioResolution{.host = nullptr, .granted = true}; };
    return nullptr;
  }
  if (!HasFlag(argc, argv, "--audio")) return nullptr;
  audioworker::Options so;
  so.launch = [] {
    auto args = audioworker::HandleArgs(3, 4);
    args.push_back("--mode=opus");
    return audioworker::LaunchWorker(QV_AUDIO_TEST_WORKER, args);
  };
  // Capture is unsupported on this platform; the test worker stands in.
  so.supported = [] { return Result<void>{}; };
  so.logf = [](const std::string& line) { log::Print(line); };
  auto host = audiohost::Host::New(
      {.worker = std::make_unique<audiohost::SupervisorWorker>(std::move(so))});
  std::weak_ptr<audiohost::Host> weak = host;
  cfg.audio = [weak] {
    auto h = weak.lock();
    return webrtc::AudioResolution{.host = h, .granted = true};
  };
  return host;
}

}  // namespace qv::e2e
