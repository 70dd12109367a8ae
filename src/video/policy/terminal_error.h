// Terminal encoder errors: a failure after which an encoder must not be used
// again. Each carries its cause, the process id of the encoder child that
// owned the failed encoder (0 when none), and the record of how that owner
// was retired once someone retires it.
//
// The error travels as a qv::Error made by NewH264TerminalError (and the
// HEVC and AV1 forms). Is(err, ErrTerminalH264()) holds for it through any
// wrapping, while an unrelated error with the same text does not match; Is
// also finds the cause. AsH264TerminalError recovers the record, whose
// retirement methods are thread-safe; the cause and pid never change.
//
// On this platform only the hardware HEVC encoder makes one; the stream
// producers recognise all three.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/error.h"
#include "video/encoderipc/close_result.h"

namespace qv::video {

// "video: terminal H.264 encoder failure"
const Error& ErrTerminalH264();
// "video: terminal HEVC encoder failure"
const Error& ErrTerminalHEVC();
// "video: terminal AV1 encoder failure"
const Error& ErrTerminalAV1();

// The shape the three terminal errors share.
class TerminalEncoderError {
 public:
  TerminalEncoderError(const TerminalEncoderError&) = delete;
  TerminalEncoderError& operator=(const TerminalEncoderError&) = delete;
  virtual ~TerminalEncoderError() = default;

  // The sentinel's text and the cause's, joined as "%s: %v".
  std::string Text() const;
  const Error& Unwrap() const { return cause_; }
  // True for this kind's sentinel itself, by identity.
  bool Is(const Error& target) const { return target.SameAs(sentinel_); }
  int OwnedPID() const { return pid_; }

  // Keeps the first retirement recorded; later ones are ignored.
  void RecordRetirement(const encoderipc::CloseResult& result);

  struct RecordedRetirement {
    encoderipc::CloseResult result;
    bool waited = false;  // a retirement was recorded
  };
  RecordedRetirement Retirement() const;

 protected:
  TerminalEncoderError(const Error& sentinel, Error cause, int pid)
      : sentinel_(sentinel), cause_(std::move(cause)), pid_(pid) {}

 private:
  const Error& sentinel_;
  const Error cause_;
  const int pid_;
  mutable std::mutex mu_;
  encoderipc::CloseResult retire_;  // guarded by mu_
  bool waited_ = false;             // guarded by mu_
};

class H264TerminalError final : public TerminalEncoderError {
 public:
  H264TerminalError(Error cause, int pid)
      : TerminalEncoderError(ErrTerminalH264(), std::move(cause), pid) {}
};

class H265TerminalError final : public TerminalEncoderError {
 public:
  H265TerminalError(Error cause, int pid)
      : TerminalEncoderError(ErrTerminalHEVC(), std::move(cause), pid) {}
};

class AV1TerminalError final : public TerminalEncoderError {
 public:
  AV1TerminalError(Error cause, int pid)
      : TerminalEncoderError(ErrTerminalAV1(), std::move(cause), pid) {}
};

// The error values, and the records found again through any wrapping (null
// when `err` carries none of that kind).
Error NewH264TerminalError(Error cause, int pid);
Error NewH265TerminalError(Error cause, int pid);
Error NewAV1TerminalError(Error cause, int pid);
std::shared_ptr<H264TerminalError> AsH264TerminalError(const Error& err);
std::shared_ptr<H265TerminalError> AsH265TerminalError(const Error& err);
std::shared_ptr<AV1TerminalError> AsAV1TerminalError(const Error& err);

}  // namespace qv::video
