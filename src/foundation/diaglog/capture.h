// Capture of one standard stream (standard error or output) as the
// program's own code sees it: the process-wide stream objects (std::cerr and
// std::clog, or std::cout) write into a pipe instead, and a reader thread
// feeds each chunk to the log's line cutter and then passes it on unchanged
// to the real descriptor, so the terminal still sees everything.
//
// The descriptors themselves are left alone, so output written straight to
// fd 1 or 2 (native code, crash reports) is not captured.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/files.h"
#include "foundation/diaglog/line_cutter.h"
#include "foundation/diaglog/sink.h"

namespace qv::diaglog {

// A streambuf with no buffer of its own that writes each insertion straight
// into a pipe, so every `<<` reaches the reader whole and nothing waits in
// the stream for a flush. Thread-safe: insertions from several threads are
// serialised, and Detach makes later insertions fail instead of writing to
// a descriptor number that may have been reused.
class PipeStreamBuf : public std::streambuf {
 public:
  explicit PipeStreamBuf(int fd) : fd_(fd) {}

  // Stops writing; the caller then closes the descriptor.
  void Detach();

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  std::mutex mu_;
  int fd_;  // guarded by mu_; -1 after Detach
};

class StreamCapture {
 public:
  // Captures `streams` (which all write to `real_fd`) into `sink`, stamping
  // lines with `clock`. Null when no pipe can be made: the streams are then
  // left as they are.
  static std::unique_ptr<StreamCapture> Start(std::string name, std::vector<std::ostream*> streams,
                                              int real_fd, Sink& sink, Clock& clock);
  ~StreamCapture();
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  // Puts the streams' previous buffers back.
  void Restore();
  // Closes the pipe's write end; the reader then drains it, emits the last
  // partial line and ends.
  void CloseWriter();
  // Waits for the reader and closes the read end.
  void Wait();

  const std::string& name() const { return name_; }

 private:
  StreamCapture(std::string name, std::vector<std::ostream*> streams, int real_fd, Sink& sink,
                Clock& clock, UniqueFd read_end, UniqueFd write_end);
  void ReadLoop();

  const std::string name_;
  const std::vector<std::ostream*> streams_;
  std::vector<std::streambuf*> originals_;  // one per stream, in order
  const int real_fd_;
  Sink& sink_;
  Clock& clock_;
  UniqueFd read_end_;
  UniqueFd write_end_;
  PipeStreamBuf buf_;
  std::mutex restore_mu_;
  bool restored_ = false;  // guarded by restore_mu_

  std::mutex line_mu_;  // the line buffer's mutex: taken before the sink's
  LineCutter cutter_;   // guarded by line_mu_
  std::thread reader_;
};

}  // namespace qv::diaglog
