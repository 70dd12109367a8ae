// The guard that codec negotiation puts around an H.264 encoder it hands
// out: Close reaches the wrapped encoder once however often it is called,
// and AbortUntil retires the wrapped encoder's owner when it has one. No
// encoder of this platform has an owner process, so here AbortUntil only
// reports that it cannot abort, and recovery disposal leaves the guard open.
//
// One owner calls it, as for any encoder (video/contracts/encoder.h);
// Close alone may race with itself.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "video/contracts/encoder.h"
#include "video/encoderipc/close_result.h"

namespace qv::video {

inline constexpr std::string_view kGuardNoAbortUntil =
    "guarded encoder does not support AbortUntil";

class H264GuardEncoder final : public Encoder, public EncoderAborter {
 public:
  // `encoder` must not be null.
  explicit H264GuardEncoder(std::unique_ptr<Encoder> encoder);
  ~H264GuardEncoder() override;
  H264GuardEncoder(const H264GuardEncoder&) = delete;
  H264GuardEncoder& operator=(const H264GuardEncoder&) = delete;

  // Encoder:
  // Closes the wrapped encoder on the first call; later calls do nothing.
  void Close() override;
  Result<EncodedFrame> Encode(const RGBAImage& frame) override;
  void ForceKeyframe() override;
  std::string GetCodec() const override;
  std::string GetMimeType() const override;
  Result<void> SetBitrate(std::int64_t bits_per_second) override;

  // EncoderAborter:
  // The wrapped encoder's own answer when it is an aborter. Otherwise a
  // result whose only non-zero fields are DrainError (kGuardNoAbortUntil)
  // and DeadlineApplied (the deadline is set, i.e. not the zero time).
  encoderipc::CloseResult AbortUntil(EncoderWallTime deadline) override;

 private:
  const std::unique_ptr<Encoder> encoder_;
  std::atomic<bool> closed_{false};
};

}  // namespace qv::video
