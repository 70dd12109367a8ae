// The session host's input aid: with --input-timing every absolute move
// also logs "[E2E] input move x=%d y=%d t_us=%d" (wall-clock microseconds
// when the controller was called), for the input latency bench.
#pragma once

#include <functional>
#include <memory>

#include "services/input/controller.h"

namespace qv::e2e {

// The wrapper for the session's input controller; empty without the flag.
std::function<std::shared_ptr<input::Controller>(std::unique_ptr<input::Controller>)>
InputTimingFromArgs(int argc, char** argv);

}  // namespace qv::e2e
