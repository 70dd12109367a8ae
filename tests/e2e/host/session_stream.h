// The screen options of the session host's command line, and the test aids
// around the product's screen:
//   --stream [--fps n] [--bitrate bps] [--stage-stamps]  the X screen, captured
//   --codec (without --stream)   codec negotiation for a 1280x720 screen, not captured
//   --fail-encoder-after n       the first encoder fails for good after n frames
//   --sample-pacing-ms n         "[E2E] pacing t_ms=... estimate_kbps=... queue_age_ms=..."
//                                (and "[E2E] rtt ..." once a second) for the shaped-link bench
#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "session/screen.h"
#include "session/session.h"

namespace qv::e2e {

// None: neither --stream nor --codec (nor a stream option) was given.
std::optional<session::ScreenOptions> ScreenOptionsFromArgs(int argc, char** argv);

// Samples the peer's estimate and queue age while the session runs.
class PacingSampler {
 public:
  // Null without --sample-pacing-ms.
  static std::unique_ptr<PacingSampler> Start(int argc, char** argv, const session::Session& s);
  ~PacingSampler();

 private:
  std::jthread thread_;
};

}  // namespace qv::e2e
