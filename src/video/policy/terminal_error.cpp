#include "video/policy/terminal_error.h"

#include "core/format.h"

namespace qv::video {
namespace {

// The record rides in the error as a shared pointer, so every copy of the
// error (and every error wrapping it) reaches the same retirement state.
template <class T>
Error MakeTerminal(const Error& sentinel, Error cause, int pid) {
  auto record = std::make_shared<T>(cause, pid);
  std::string text = record->Text();
  // The sentinel joins the causes so that Is finds it, as it finds the cause.
  return Error::WithValue(std::move(text), std::move(record), {sentinel, std::move(cause)});
}

template <class T>
std::shared_ptr<T> FindTerminal(const Error& err) {
  const std::shared_ptr<T>* found = As<std::shared_ptr<T>>(err);
  return found == nullptr ? nullptr : *found;
}

}  // namespace

const Error& ErrTerminalH264() {
  static const Error err = Error::New("video: terminal H.264 encoder failure");
  return err;
}

const Error& ErrTerminalHEVC() {
  static const Error err = Error::New("video: terminal HEVC encoder failure");
  return err;
}

const Error& ErrTerminalAV1() {
  static const Error err = Error::New("video: terminal AV1 encoder failure");
  return err;
}

std::string TerminalEncoderError::Text() const {
  return Sprintf("%s: %v", sentinel_.Text(), cause_);
}

void TerminalEncoderError::RecordRetirement(const encoderipc::CloseResult& result) {
  std::lock_guard lock(mu_);
  if (waited_) return;
  retire_ = result;
  waited_ = true;
}

TerminalEncoderError::RecordedRetirement TerminalEncoderError::Retirement() const {
  std::lock_guard lock(mu_);
  return {retire_, waited_};
}

Error NewH264TerminalError(Error cause, int pid) {
  return MakeTerminal<H264TerminalError>(ErrTerminalH264(), std::move(cause), pid);
}
Error NewH265TerminalError(Error cause, int pid) {
  return MakeTerminal<H265TerminalError>(ErrTerminalHEVC(), std::move(cause), pid);
}
Error NewAV1TerminalError(Error cause, int pid) {
  return MakeTerminal<AV1TerminalError>(ErrTerminalAV1(), std::move(cause), pid);
}

std::shared_ptr<H264TerminalError> AsH264TerminalError(const Error& err) {
  return FindTerminal<H264TerminalError>(err);
}
std::shared_ptr<H265TerminalError> AsH265TerminalError(const Error& err) {
  return FindTerminal<H265TerminalError>(err);
}
std::shared_ptr<AV1TerminalError> AsAV1TerminalError(const Error& err) {
  return FindTerminal<AV1TerminalError>(err);
}

}  // namespace qv::video
