// A streaming zip writer: entries go out one after another into a sink as
// they are read, never held whole in memory. Files are deflated (zlib, level
// 1) with their sizes and CRC in a data descriptor after the data; ZIP64
// records are written where a size, an offset or the entry count needs
// them. Names that are valid UTF-8 carry the UTF-8 flag. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::filetransfer {

// Where the archive's bytes go.
class ZipSink {
 public:
  virtual ~ZipSink() = default;
  virtual Result<void> Write(std::string_view bytes) = 0;
};

class ZipWriter {
 public:
  explicit ZipWriter(ZipSink& sink);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A folder entry; `name` ends in "/".
  Result<void> AddFolder(std::string_view name, std::time_t mtime, mode_t mode);
  // Starts a deflated file entry. `size_hint` is the size the caller means
  // to write; from about 4 GiB on the entry is written as ZIP64.
  Result<void> BeginFile(std::string_view name, std::time_t mtime, mode_t mode,
                         std::uint64_t size_hint);
  Result<void> WriteData(std::string_view bytes);
  Result<void> EndFile();
  // Ends an open entry and writes the central directory. Later calls fail.
  Result<void> Close();

  std::uint64_t entries() const { return central_.size(); }

 private:
  struct Central {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc = 0;
    std::uint64_t csize = 0;
    std::uint64_t usize = 0;
    std::uint64_t offset = 0;
    std::uint32_t external = 0;
    bool zip64 = false;
  };
  struct Deflate;

  Result<void> Emit(std::string_view bytes);
  Result<void> FlushOut();
  Result<void> WriteLocalHeader(const Central& c);
  Result<void> Drain(int flush);

  ZipSink& sink_;
  std::string out_;           // buffered output, flushed to the sink in large writes
  std::uint64_t offset_ = 0;  // bytes of archive made so far
  std::vector<Central> central_;
  std::unique_ptr<Deflate> deflate_;  // the open file entry's compressor
  bool closed_ = false;
  bool failed_ = false;
};

}  // namespace qv::filetransfer
