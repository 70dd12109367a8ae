// Byte streams as the GPP1 reader and writer see them, and their pipe-backed
// forms. A ByteReader reports the end of its stream as a read of 0 bytes; a
// ByteWriter writes all it is given or fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "core/files.h"
#include "video/gpupipe/errors.h"

namespace qv::gpupipe {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to buf.size() bytes (buf is never empty); 0 at end of stream.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes every byte of `bytes`, or fails.
  virtual Result<void> WriteAll(std::span<const std::uint8_t> bytes) = 0;
};

// Fills buf from r. ErrEOF when the stream ended before the first byte,
// ErrUnexpectedEOF when it ended part way; other read errors unchanged.
Result<void> ReadFull(ByteReader& r, std::span<std::uint8_t> buf);

// Wakes blocked PipeReaders from another thread. Thread-safe; once woken it
// stays woken.
class ReadCanceller {
 public:
  ReadCanceller();
  ReadCanceller(const ReadCanceller&) = delete;
  ReadCanceller& operator=(const ReadCanceller&) = delete;

  // False when the wake descriptor could not be made; Cancel then does
  // nothing and readers only end with their streams.
  bool Valid() const { return static_cast<bool>(fd_); }
  void Cancel();
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;  // an eventfd that turns readable on Cancel
};

// Reads the read end of a pipe it does not own. With a canceller, a read
// blocked on an idle pipe returns ErrReadCancelled once the canceller fires.
class PipeReader final : public ByteReader {
 public:
  PipeReader(int fd, const ReadCanceller* canceller) : fd_(fd), canceller_(canceller) {}

  // ByteReader:
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;

 private:
  const int fd_;
  const ReadCanceller* const canceller_;
};

// "gpupipe: read cancelled": the owner stopped a PipeReader.
const Error& ErrReadCancelled();

// Writes the write end of a pipe it does not own. A reader that has gone
// away shows as an EPIPE error, never as a SIGPIPE to the process: the
// signal is held back for the calling thread during the write and a SIGPIPE
// the write raised is consumed.
class PipeWriter final : public ByteWriter {
 public:
  explicit PipeWriter(int fd) : fd_(fd) {}

  // ByteWriter:
  Result<void> WriteAll(std::span<const std::uint8_t> bytes) override;

 private:
  const int fd_;
};

}  // namespace qv::gpupipe
