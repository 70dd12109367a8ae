// Closing an encoder that a terminal failure retired. Shared by the primary
// stream and the monitor runs so both follow the same rule.
#pragma once

#include "core/clock.h"
#include "video/contracts/encoder.h"
#include "video/encoderipc/close_result.h"

namespace qv::webrtc {

struct RetiredClose {
  // True when the encoder was closed. False when its owner process did not
  // positively end by the deadline: the encoder is left open and the caller
  // must not prepare a successor.
  bool closed = false;
  // The abort's result; zero for an encoder that has no owner process.
  encoderipc::CloseResult abort;
};

// Call only once the encoder is retired and its producer has ended, so that
// no other call on it runs. An encoder with an owner process is closed only
// once that process positively ended (exited and reaped) by abort_deadline;
// one that runs in this process (it answers that it has nothing to abort) is
// simply closed.
RetiredClose CloseRetiredEncoder(video::Encoder& encoder, Clock::WallTime abort_deadline);

}  // namespace qv::webrtc
