#include "video/factory/recovery_disposal.h"

#include <string>

#include "core/log.h"

namespace qv::video {

encoderipc::CloseResult DisposeRecoveryCandidate(Encoder* encoder,
                                                 std::optional<EncoderWallTime> deadline) {
  if (encoder == nullptr) return {};
  if (!deadline.has_value() || *deadline == EncoderWallTime{}) {
    encoder->Close();
    return {};
  }
  auto* aborter = dynamic_cast<EncoderAborter*>(encoder);
  if (aborter == nullptr) {
    log::Print(
        "video: recovery disposal unsupported: encoder has no AbortUntil; preserving owner "
        "evidence");
    encoderipc::CloseResult result;
    result.drain_error = std::string(kDisposalNoAbortUntil);
    return result;
  }
  encoderipc::CloseResult result = aborter->AbortUntil(*deadline);
  if (result.exited && !result.unreaped) {
    encoder->Close();
  } else {
    log::Printf(
        "video: recovery disposal not settled (exited=%t unreaped=%t timedOut=%t "
        "deadlineExpired=%t drain=%q); preserving owner evidence",
        result.exited, result.unreaped, result.timed_out, result.deadline_expired,
        result.drain_error);
  }
  return result;
}

}  // namespace qv::video
