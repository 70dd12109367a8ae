#include "webrtc/stream/retired_encoder.h"

#include "video/factory/guard_encoder.h"
#include "video/factory/recovery_disposal.h"

namespace qv::webrtc {

RetiredClose CloseRetiredEncoder(video::Encoder& encoder, Clock::WallTime abort_deadline) {
  RetiredClose out;
  if (auto* aborter = dynamic_cast<video::EncoderAborter*>(&encoder)) {
    out.abort = aborter->AbortUntil(abort_deadline);
    const bool in_process = out.abort.drain_error == video::kGuardNoAbortUntil ||
                            out.abort.drain_error == video::kDisposalNoAbortUntil;
    if (!(out.abort.exited && !out.abort.unreaped) && !in_process) return out;
  }
  encoder.Close();
  out.closed = true;
  return out;
}

}  // namespace qv::webrtc
