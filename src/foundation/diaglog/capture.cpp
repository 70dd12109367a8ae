#include "foundation/diaglog/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace qv::diaglog {
namespace {

constexpr std::size_t kReadChunk = 32 * 1024;

bool WriteFully(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void PipeStreamBuf::Detach() {
  std::lock_guard lock(mu_);
  fd_ = -1;
}

PipeStreamBuf::int_type PipeStreamBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  std::lock_guard lock(mu_);
  if (fd_ < 0 || !WriteFully(fd_, &c, 1)) return traits_type::eof();
  return ch;
}

std::streamsize PipeStreamBuf::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  std::lock_guard lock(mu_);
  if (fd_ < 0 || !WriteFully(fd_, s, static_cast<std::size_t>(n))) return 0;
  return n;
}

std::unique_ptr<StreamCapture> StreamCapture::Start(std::string name,
                                                    std::vector<std::ostream*> streams, int real_fd,
                                                    Sink& sink, Clock& clock) {
  int fds[2];
  // Close-on-exec: child processes must not hold the write end open, or the
  // reader would never see the end of the stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  std::unique_ptr<StreamCapture> capture(new StreamCapture(std::move(name), std::move(streams),
                                                           real_fd, sink, clock, UniqueFd(fds[0]),
                                                           UniqueFd(fds[1])));
  capture->reader_ = std::thread([c = capture.get()] { c->ReadLoop(); });
  for (std::ostream* s : capture->streams_) capture->originals_.push_back(s->rdbuf(&capture->buf_));
  return capture;
}

StreamCapture::StreamCapture(std::string name, std::vector<std::ostream*> streams, int real_fd,
                             Sink& sink, Clock& clock, UniqueFd read_end, UniqueFd write_end)
    : name_(std::move(name)),
      streams_(std::move(streams)),
      real_fd_(real_fd),
      sink_(sink),
      clock_(clock),
      read_end_(std::move(read_end)),
      write_end_(std::move(write_end)),
      buf_(write_end_.get()) {}

StreamCapture::~StreamCapture() {
  Restore();
  CloseWriter();
  Wait();
}

void StreamCapture::Restore() {
  std::lock_guard lock(restore_mu_);
  if (restored_) return;
  restored_ = true;
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    // Only undo our own swap: if someone replaced the buffer after us, theirs
    // stays.
    if (streams_[i]->rdbuf() == &buf_) streams_[i]->rdbuf(originals_[i]);
  }
}

void StreamCapture::CloseWriter() {
  buf_.Detach();
  write_end_.reset();
}

void StreamCapture::Wait() {
  if (reader_.joinable()) reader_.join();
  read_end_.reset();
}

void StreamCapture::ReadLoop() {
  const LineCutter::Emit emit = [this](std::string_view line) {
    sink_.EmitLine(line, clock_.Now());
  };
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(read_end_.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    {
      std::lock_guard lock(line_mu_);
      cutter_.Feed(got, emit);
    }
    // The terminal keeps seeing the stream; a failure there is not ours to
    // report (and there is nowhere left to report it).
    WriteFully(real_fd_, got.data(), got.size());
  }
  std::lock_guard lock(line_mu_);
  cutter_.Flush(emit);
}

}  // namespace qv::diaglog
