#include "services/filetransfer/zip_writer.h"

#include <sys/stat.h>
#include <zlib.h>

#include <limits>

#include "services/filetransfer/names.h"

namespace qv::filetransfer {

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kLocator64Sig = 0x07064b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint16_t kFlagDescriptor = 1 << 3;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr std::uint16_t kMadeBy = (3 << 8) | 45;  // Unix, 4.5
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::size_t kOutFlush = 256 * 1024;
// Deflate can grow incompressible data a little; entries this large are
// written as ZIP64 from the start, since their local header precedes them.
constexpr std::uint64_t kZip64Hint = 0xF0000000;

void Put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& s, std::uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}
void Put64(std::string& s, std::uint64_t v) {
  Put32(s, static_cast<std::uint32_t>(v & kMax32));
  Put32(s, static_cast<std::uint32_t>(v >> 32));
}

void DosTime(std::time_t t, std::uint16_t& time, std::uint16_t& date) {
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
    time = 0;
    date = (1 << 5) | 1;  // 1980-01-01
    return;
  }
  time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

Error ZipError(std::string_view what) { return Error::New("zip: " + std::string(what)); }

}  // namespace

struct ZipWriter::Deflate {
  z_stream z{};
  Central entry;
  bool init = false;
  ~Deflate() {
    if (init) deflateEnd(&z);
  }
};

ZipWriter::ZipWriter(ZipSink& sink) : sink_(sink) {}
ZipWriter::~ZipWriter() = default;

Result<void> ZipWriter::Emit(std::string_view bytes) {
  out_.append(bytes);
  offset_ += bytes.size();
  if (out_.size() >= kOutFlush) return FlushOut();
  return {};
}

Result<void> ZipWriter::FlushOut() {
  if (out_.empty()) return {};
  auto ok = sink_.Write(out_);
  out_.clear();
  if (!ok) failed_ = true;
  return ok;
}

Result<void> ZipWriter::WriteLocalHeader(const Central& c) {
  std::string h;
  Put32(h, kLocalSig);
  Put16(h, c.zip64 ? 45 : 20);
  Put16(h, c.flags);
  Put16(h, c.method);
  Put16(h, c.dos_time);
  Put16(h, c.dos_date);
  Put32(h, c.crc);
  const bool descriptor = (c.flags & kFlagDescriptor) != 0;
  Put32(h, c.zip64 ? kMax32 : static_cast<std::uint32_t>(descriptor ? 0 : c.csize));
  Put32(h, c.zip64 ? kMax32 : static_cast<std::uint32_t>(descriptor ? 0 : c.usize));
  Put16(h, static_cast<std::uint32_t>(c.name.size()));
  Put16(h, c.zip64 ? 20 : 0);
  h += c.name;
  if (c.zip64) {
    Put16(h, 0x0001);
    Put16(h, 16);
    Put64(h, 0);
    Put64(h, 0);
  }
  return Emit(h);
}

Result<void> ZipWriter::AddFolder(std::string_view name, std::time_t mtime, mode_t mode) {
  if (closed_ || failed_ || deflate_) return Fail(ZipError("writer not ready for an entry"));
  if (name.size() > 0xFFFF) return Fail(ZipError("name too long"));
  Central c;
  c.name = std::string(name);
  c.flags = IsValidUtf8(name) ? kFlagUtf8 : 0;
  c.method = 0;
  DosTime(mtime, c.dos_time, c.dos_date);
  c.offset = offset_;
  c.external = (static_cast<std::uint32_t>(S_IFDIR | (mode & 07777)) << 16) | 0x10;
  if (auto ok = WriteLocalHeader(c); !ok) return ok;
  central_.push_back(std::move(c));
  return {};
}

Result<void> ZipWriter::BeginFile(std::string_view name, std::time_t mtime, mode_t mode,
                                  std::uint64_t size_hint) {
  if (closed_ || failed_ || deflate_) return Fail(ZipError("writer not ready for an entry"));
  if (name.size() > 0xFFFF) return Fail(ZipError("name too long"));
  auto d = std::make_unique<Deflate>();
  Central& c = d->entry;
  c.name = std::string(name);
  c.flags = kFlagDescriptor | (IsValidUtf8(name) ? kFlagUtf8 : 0);
  c.method = 8;
  DosTime(mtime, c.dos_time, c.dos_date);
  c.offset = offset_;
  c.external = static_cast<std::uint32_t>(S_IFREG | (mode & 07777)) << 16;
  c.zip64 = size_hint >= kZip64Hint;
  c.crc = 0;
  if (deflateInit2(&d->z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(ZipError("deflate init failed"));
  }
  d->init = true;
  if (auto ok = WriteLocalHeader(c); !ok) return ok;
  c.crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
  deflate_ = std::move(d);
  return {};
}

Result<void> ZipWriter::Drain(int flush) {
  z_stream& z = deflate_->z;
  char buf[64 * 1024];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) {
      failed_ = true;
      return Fail(ZipError("deflate failed"));
    }
    const std::size_t n = sizeof buf - z.avail_out;
    if (n > 0) {
      deflate_->entry.csize += n;
      if (auto ok = Emit(std::string_view(buf, n)); !ok) return ok;
    }
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return {};
    } else if (z.avail_in == 0 && z.avail_out != 0) {
      return {};
    }
  }
}

Result<void> ZipWriter::WriteData(std::string_view bytes) {
  if (!deflate_ || failed_) return Fail(ZipError("no file entry open"));
  Central& c = deflate_->entry;
  c.crc = static_cast<std::uint32_t>(
      crc32_z(c.crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  c.usize += bytes.size();
  z_stream& z = deflate_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  // avail_in is 32-bit; callers write at most a read buffer at a time.
  if (bytes.size() > std::numeric_limits<uInt>::max()) return Fail(ZipError("write too large"));
  return Drain(Z_NO_FLUSH);
}

Result<void> ZipWriter::EndFile() {
  if (!deflate_ || failed_) return Fail(ZipError("no file entry open"));
  deflate_->z.next_in = nullptr;
  deflate_->z.avail_in = 0;
  if (auto ok = Drain(Z_FINISH); !ok) return ok;
  Central c = std::move(deflate_->entry);
  deflate_.reset();
  if (!c.zip64 && (c.csize >= kMax32 || c.usize >= kMax32)) {
    failed_ = true;
    return Fail(ZipError("entry larger than announced"));
  }
  std::string d;
  Put32(d, kDescriptorSig);
  Put32(d, c.crc);
  if (c.zip64) {
    Put64(d, c.csize);
    Put64(d, c.usize);
  } else {
    Put32(d, static_cast<std::uint32_t>(c.csize));
    Put32(d, static_cast<std::uint32_t>(c.usize));
  }
  if (auto ok = Emit(d); !ok) return ok;
  central_.push_back(std::move(c));
  return {};
}

Result<void> ZipWriter::Close() {
  if (closed_) return Fail(ZipError("closed"));
  closed_ = true;
  if (deflate_ && !failed_) {
    if (auto ok = EndFile(); !ok) return ok;
  }
  deflate_.reset();
  if (failed_) return Fail(ZipError("archive incomplete after an earlier failure"));
  const std::uint64_t cd_start = offset_;
  for (const Central& c : central_) {
    const bool big_u = c.zip64 || c.usize >= kMax32;
    const bool big_c = c.zip64 || c.csize >= kMax32;
    const bool big_o = c.offset >= kMax32;
    std::string extra;
    if (big_u || big_c || big_o) {
      std::string body;
      if (big_u) Put64(body, c.usize);
      if (big_c) Put64(body, c.csize);
      if (big_o) Put64(body, c.offset);
      Put16(extra, 0x0001);
      Put16(extra, static_cast<std::uint32_t>(body.size()));
      extra += body;
    }
    std::string h;
    Put32(h, kCentralSig);
    Put16(h, kMadeBy);
    Put16(h, c.zip64 || !extra.empty() ? 45 : 20);
    Put16(h, c.flags);
    Put16(h, c.method);
    Put16(h, c.dos_time);
    Put16(h, c.dos_date);
    Put32(h, c.crc);
    Put32(h, big_c ? kMax32 : static_cast<std::uint32_t>(c.csize));
    Put32(h, big_u ? kMax32 : static_cast<std::uint32_t>(c.usize));
    Put16(h, static_cast<std::uint32_t>(c.name.size()));
    Put16(h, static_cast<std::uint32_t>(extra.size()));
    Put16(h, 0);  // comment
    Put16(h, 0);  // disk
    Put16(h, 0);  // internal attributes
    Put32(h, c.external);
    Put32(h, big_o ? kMax32 : static_cast<std::uint32_t>(c.offset));
    h += c.name;
    h += extra;
    if (auto ok = Emit(h); !ok) return ok;
  }
  const std::uint64_t cd_size = offset_ - cd_start;
  const std::uint64_t count = central_.size();
  std::string e;
  if (count >= 0xFFFF || cd_size >= kMax32 || cd_start >= kMax32) {
    const std::uint64_t end64 = offset_;
    Put32(e, kEnd64Sig);
    Put64(e, 44);
    Put16(e, kMadeBy);
    Put16(e, 45);
    Put32(e, 0);
    Put32(e, 0);
    Put64(e, count);
    Put64(e, count);
    Put64(e, cd_size);
    Put64(e, cd_start);
    Put32(e, kLocator64Sig);
    Put32(e, 0);
    Put64(e, end64);
    Put32(e, 1);
  }
  Put32(e, kEndSig);
  Put16(e, 0);
  Put16(e, 0);
  Put16(e, count >= 0xFFFF ? 0xFFFF : static_cast<std::uint32_t>(count));
  Put16(e, count >= 0xFFFF ? 0xFFFF : static_cast<std::uint32_t>(count));
  Put32(e, cd_size >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cd_size));
  Put32(e, cd_start >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cd_start));
  Put16(e, 0);
  if (auto ok = Emit(e); !ok) return ok;
  return FlushOut();
}

}  // namespace qv::filetransfer
