#include "session_audio.h"

#include <string_view>

#include "core/log.h"
#include "host_kit.h"

namespace qv::e2e {

session::AudioOptions AudioFromArgs(int argc, char** argv) {
  if (HasFlag(argc, argv, "--audio-unsupported")) return {.granted = true, .host = nullptr};
  if (!HasFlag(argc, argv, "--audio")) return {};
  audioworker::Options so;
  so.launch = [] {
    auto args = audioworker::HandleArgs(3, 4);
    args.push_back("--mode=opus");
    return audioworker::LaunchWorker(QV_AUDIO_TEST_WORKER, args);
  };
  // Capture is unsupported on this platform; the test worker stands in.
  so.supported = [] { return Result<void>{}; };
  so.logf = [](const std::string& line) { log::Print(line); };
  return {.granted = true,
          .host = audiohost::Host::New(
              {.worker = std::make_unique<audiohost::SupervisorWorker>(std::move(so))})};
}

}  // namespace qv::e2e
