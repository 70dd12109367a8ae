// Every call into an encoder of a peer passes its registry: a call on an
// encoder that was retired is refused instead of reaching a closed encoder,
// and retiring closes an encoder exactly once, after the call in progress on
// it has returned.
//
// Thread-safe. The lock is held for the whole of each call, so all encoder
// calls of one peer run one at a time; nothing else is done under it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/error.h"
#include "video/contracts/encoder.h"

namespace qv::webrtc {

class EncoderRegistry {
 public:
  // Runs `call` unless the encoder is retired; whether it ran.
  bool Use(const video::Encoder* encoder, const std::function<void()>& call);
  // The call's own answer, or video::ErrEncoderRetired.
  Result<video::EncodedFrame> Encode(const video::Encoder* encoder,
                                     const std::function<Result<video::EncodedFrame>()>& call);
  // Refuses every later call; false for no encoder or one already retired.
  // Once it returns, no call on the encoder runs or will start.
  bool MarkRetired(const std::shared_ptr<video::Encoder>& encoder);
  // MarkRetired, then Close when this call retired it.
  bool Retire(const std::shared_ptr<video::Encoder>& encoder);
  bool IsRetired(const video::Encoder* encoder) const;
  std::size_t RetiredCount() const;

 private:
  mutable std::mutex mu_;
  std::set<const video::Encoder*> retired_;  // guarded by mu_
  // Retired encoders are kept (closed) so that no live encoder can take the
  // address of a retired one and be refused for it.
  std::vector<std::shared_ptr<video::Encoder>> kept_;  // guarded by mu_
};

}  // namespace qv::webrtc
