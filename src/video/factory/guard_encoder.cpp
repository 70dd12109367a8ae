#include "video/factory/guard_encoder.h"

#include <string>
#include <utility>

namespace qv::video {

H264GuardEncoder::H264GuardEncoder(std::unique_ptr<Encoder> encoder)
    : encoder_(std::move(encoder)) {}

// An encoder left open by recovery disposal is still its owner's evidence
// while the guard lives; dropping the guard is when it finally goes.
H264GuardEncoder::~H264GuardEncoder() { Close(); }

void H264GuardEncoder::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  encoder_->Close();
}

Result<EncodedFrame> H264GuardEncoder::Encode(const RGBAImage& frame) {
  return encoder_->Encode(frame);
}

void H264GuardEncoder::ForceKeyframe() { encoder_->ForceKeyframe(); }

std::string H264GuardEncoder::GetCodec() const { return encoder_->GetCodec(); }

std::string H264GuardEncoder::GetMimeType() const { return encoder_->GetMimeType(); }

Result<void> H264GuardEncoder::SetBitrate(std::int64_t bits_per_second) {
  return encoder_->SetBitrate(bits_per_second);
}

encoderipc::CloseResult H264GuardEncoder::AbortUntil(EncoderWallTime deadline) {
  if (auto* aborter = dynamic_cast<EncoderAborter*>(encoder_.get())) {
    return aborter->AbortUntil(deadline);
  }
  encoderipc::CloseResult result;
  result.drain_error = std::string(kGuardNoAbortUntil);
  result.deadline_applied = deadline != EncoderWallTime{};
  return result;
}

}  // namespace qv::video
