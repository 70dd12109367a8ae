#include "webrtc/stream/encoder_registry.h"

#include "video/contracts/errors.h"

namespace qv::webrtc {

bool EncoderRegistry::Use(const video::Encoder* encoder, const std::function<void()>& call) {
  std::lock_guard lock(mu_);
  if (encoder == nullptr || retired_.contains(encoder)) return false;
  call();
  return true;
}

Result<video::EncodedFrame> EncoderRegistry::Encode(
    const video::Encoder* encoder, const std::function<Result<video::EncodedFrame>()>& call) {
  std::lock_guard lock(mu_);
  if (encoder == nullptr || retired_.contains(encoder)) return Fail(video::ErrEncoderRetired());
  return call();
}

bool EncoderRegistry::MarkRetired(const std::shared_ptr<video::Encoder>& encoder) {
  if (!encoder) return false;
  std::lock_guard lock(mu_);
  if (!retired_.insert(encoder.get()).second) return false;
  kept_.push_back(encoder);
  return true;
}

bool EncoderRegistry::Retire(const std::shared_ptr<video::Encoder>& encoder) {
  if (!MarkRetired(encoder)) return false;
  encoder->Close();
  return true;
}

bool EncoderRegistry::IsRetired(const video::Encoder* encoder) const {
  std::lock_guard lock(mu_);
  return retired_.contains(encoder);
}

std::size_t EncoderRegistry::RetiredCount() const {
  std::lock_guard lock(mu_);
  return retired_.size();
}

}  // namespace qv::webrtc
