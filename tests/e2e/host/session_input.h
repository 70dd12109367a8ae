// The real input path for the session host: an XTest controller on an X
// display (the test's Xvfb), over one NativeInput that outlives the peer.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "services/input/controller.h"

namespace qv::e2e {

class SessionInput {
 public:
  // `timing`: every absolute move also logs "[E2E] input move x=%d y=%d
  // t_us=%d" (wall-clock microseconds when the controller was called), for
  // the input latency bench.
  static Result<std::unique_ptr<SessionInput>> Open(const std::string& display, bool timing);
  ~SessionInput();

  // The peer's controller; the peer closes it.
  std::shared_ptr<input::Controller> controller() const { return controller_; }

 private:
  struct Parts;
  explicit SessionInput(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
  std::shared_ptr<input::Controller> controller_;
};

}  // namespace qv::e2e
