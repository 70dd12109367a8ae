#include "services/filetransfer/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "core/codec.h"
#include "core/log.h"
#include "services/filetransfer/digest.h"
#include "services/filetransfer/names.h"
#include "services/filetransfer/zip_writer.h"

namespace qv::filetransfer {

namespace {

constexpr std::size_t kReadBuffer = 1 << 20;
constexpr int kMaxDepth = 64;
constexpr std::uint64_t kCheckEvery = 64ull << 20;
constexpr std::uint64_t kMinReserve = 2ull << 30;
constexpr std::string_view kSpoolPrefix = "Zelmiranth-fsdl-";
constexpr std::string_view kSpoolSuffix = ".zip";

Error Reason(std::string_view word) { return Error::New(std::string(word)); }

const Error& ErrArchiveTooLarge() {
  static const Error e = Error::New("archive_too_large");
  return e;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void SortByLowerName(std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  for (auto& n : names) keyed.emplace_back(Lower(n), std::move(n));
  std::sort(keyed.begin(), keyed.end());
  names.clear();
  for (auto& [k, n] : keyed) names.push_back(std::move(n));
}

// The archive's output stage: the spool file and the archive's digest, with
// the byte limit and the spool volume's free-space reserve.
class LimitedWriter final : public ZipSink {
 public:
  LimitedWriter(int fd, const ZipOptions& opts) : fd_(fd), opts_(opts) {}

  Result<void> Write(std::string_view bytes) override {
    if (exceeded_) return Fail(ErrArchiveTooLarge());
    if (opts_.limit > 0 && written_ + bytes.size() > static_cast<std::uint64_t>(opts_.limit)) {
      exceeded_ = true;
      return Fail(ErrArchiveTooLarge());
    }
    if (!checked_ || since_check_ >= kCheckEvery) {
      checked_ = true;
      since_check_ = 0;
      if (!SpoolHasRoom(opts_.spool_dir, opts_.space)) {
        exceeded_ = true;
        return Fail(ErrArchiveTooLarge());
      }
    }
    if (auto ok = WriteAll(fd_, bytes); !ok) return Fail(Reason("zip_write_failed"));
    digest_.Update(bytes);
    written_ += bytes.size();
    since_check_ += bytes.size();
    return {};
  }

  bool exceeded() const { return exceeded_; }
  std::uint64_t written() const { return written_; }
  std::string HexDigest() const { return digest_.HexDigest(); }

 private:
  const int fd_;
  const ZipOptions& opts_;
  Sha256 digest_;
  std::uint64_t written_ = 0;
  std::uint64_t since_check_ = 0;
  bool checked_ = false;
  bool exceeded_ = false;
};

// A name as it may stand in an entry name: "\\" is a separator to some
// extractors and ":" marks a drive or a stream to others, so both become
// "-"; what would read as "." or ".." then is prefixed with "_".
std::string SafeEntryComponent(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\' || c == ':') c = '-';
  }
  if (s == "." || s == "..") s.insert(0, "_");
  return s;
}

struct Walk {
  const std::atomic<bool>& cancel;
  ZipWriter& zip;
  std::string top;
  std::vector<std::string>& skipped;
  std::vector<std::string>& resized;
  std::vector<std::pair<std::string, std::string>>& renamed;
  std::string buffer;

  // `rel` is the item's path below the folder as it is on disk, for the
  // lists; `arc` the same path as it is named in the archive.
  Result<void> Item(const DirHandle& parent, const std::string& name, const struct stat& facts,
                    int depth, const std::string& rel, const std::string& arc);
  Result<void> Folder(const DirHandle& dir, const struct stat& facts, int depth,
                      const std::string& rel, const std::string& arc);
  Result<void> File(const DirHandle& parent, const std::string& name, const struct stat& facts,
                    const std::string& rel, const std::string& arc);
  std::string EntryName(const std::string& arc) const {
    return arc.empty() ? top : top + "/" + arc;
  }
};

Result<void> Walk::Folder(const DirHandle& dir, const struct stat& facts, int depth,
                          const std::string& rel, const std::string& arc) {
  if (cancel.load()) return Fail(ErrCancelled());
  if (depth > kMaxDepth) return Fail(Reason("archive_too_deep"));
  if (!zip.AddFolder(EntryName(arc) + "/", facts.st_mtime, facts.st_mode)) {
    return Fail(Reason("zip_write_failed"));
  }
  auto own = dir.Stat();
  if (!own) return Fail(Reason("unreadable_directory"));
  if (!S_ISDIR(own->st_mode) || IdOf(*own) != IdOf(facts)) return Fail(Reason("source_changed"));
  auto names = dir.ReadNames();
  if (!names) return Fail(Reason("unreadable_directory"));
  SortByLowerName(*names);
  // A renamed item steps aside from a sibling that already has its new name.
  std::set<std::string> taken(names->begin(), names->end());
  for (const auto& name : *names) {
    if (cancel.load()) return Fail(ErrCancelled());
    auto st = dir.Lstat(name);
    if (!st) return Fail(Reason("unreadable_data"));
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    if (S_ISLNK(st->st_mode)) {
      skipped.push_back(EscapePath(child_rel));
      continue;
    }
    std::string safe = SafeEntryComponent(name);
    if (safe != name) {
      const std::string base = safe;
      for (int n = 1; taken.contains(safe); ++n) safe = SuffixedName(base, n);
      taken.insert(safe);
    }
    const std::string child_arc = arc.empty() ? safe : arc + "/" + safe;
    if (safe != name) {
      renamed.emplace_back(EscapePath(child_rel), EscapePath(child_arc));
      log::Printf("[FILES] archived %q as %q", EscapePath(child_rel), EscapePath(child_arc));
    }
    if (auto ok = Item(dir, name, *st, depth + 1, child_rel, child_arc); !ok) return ok;
  }
  return {};
}

Result<void> Walk::Item(const DirHandle& parent, const std::string& name, const struct stat& facts,
                        int depth, const std::string& rel, const std::string& arc) {
  if (cancel.load()) return Fail(ErrCancelled());
  if (depth > kMaxDepth) return Fail(Reason("archive_too_deep"));
  if (S_ISDIR(facts.st_mode)) {
    auto dir = parent.OpenDir(name);
    if (!dir) {
      // A folder swapped for a link between lookup and opening.
      if (ErrnoOf(dir.error()) == ELOOP || ErrnoOf(dir.error()) == ENOTDIR) {
        return Fail(Reason("source_changed"));
      }
      return Fail(Reason("unreadable_directory"));
    }
    return Folder(*dir, facts, depth, rel, arc);
  }
  if (!S_ISREG(facts.st_mode)) {
    skipped.push_back(EscapePath(rel));
    return {};
  }
  return File(parent, name, facts, rel, arc);
}

Result<void> Walk::File(const DirHandle& parent, const std::string& name, const struct stat& facts,
                        const std::string& rel, const std::string& arc) {
  // O_NONBLOCK: a FIFO swapped in after the lookup must not hang the open.
  auto fd = parent.OpenBeneath(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    return Fail(Reason(ErrnoOf(fd.error()) == ELOOP ? "source_changed" : "unreadable_data"));
  }
  auto st = StatFd(fd->get());
  if (!st) return Fail(Reason("unreadable_data"));
  if (!S_ISREG(st->st_mode) || IdOf(*st) != IdOf(facts)) return Fail(Reason("source_changed"));
  // What is archived is the file as long as it was when opened: a log that
  // keeps growing cannot hold the archive open, and one that shrank gives
  // what was there.
  const std::uint64_t want = static_cast<std::uint64_t>(st->st_size);
  if (!zip.BeginFile(EntryName(arc), st->st_mtime, st->st_mode, want)) {
    return Fail(Reason("zip_write_failed"));
  }
  if (buffer.size() != kReadBuffer) buffer.resize(kReadBuffer);
  std::uint64_t copied = 0;
  while (copied < want) {
    if (cancel.load()) return Fail(ErrCancelled());
    const std::size_t ask =
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, want - copied));
    const ssize_t n = ::read(fd->get(), buffer.data(), ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Reason("unreadable_data"));
    }
    if (n == 0) break;
    if (auto ok = zip.WriteData(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !ok) {
      return Fail(ok.error());
    }
    copied += static_cast<std::uint64_t>(n);
  }
  if (!zip.EndFile()) return Fail(Reason("zip_write_failed"));
  if (copied != static_cast<std::uint64_t>(facts.st_size)) {
    resized.push_back(EscapePath(rel));
    log::Printf("[FILES] archived %q with %d bytes; it had %d when listed", EscapePath(rel), copied,
                static_cast<std::int64_t>(facts.st_size));
  }
  return {};
}

Result<std::string> RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    return Fail(Error::New("filetransfer: random source failed"));
  }
  return HexEncode(raw);
}

}  // namespace

const Error& ErrCancelled() {
  static const Error e = Error::New("cancelled");
  return e;
}

void ReleasePrepared(Prepared& p) {
  p.file.reset();
  if (!p.temp_path.empty()) {
    ::unlink(p.temp_path.c_str());
    p.temp_path.clear();
  }
}

Result<VolumeSpace> StatVolume(const std::string& dir) {
  struct statvfs s;
  if (::statvfs(dir.c_str(), &s) != 0)
    return Fail(ErrnoError("filetransfer: statvfs " + dir, errno));
  return VolumeSpace{static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize,
                     static_cast<std::uint64_t>(s.f_blocks) * s.f_frsize};
}

bool SpoolHasRoom(const std::string& dir, const VolumeSpaceFn& space) {
  auto v = space ? space(dir) : StatVolume(dir);
  if (!v) return true;
  return v->available >= std::max<std::uint64_t>(kMinReserve, (v->total / 100) * 5);
}

std::string ArchiveSpoolDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

void SweepStaleArchives(const std::string& dir, std::chrono::system_clock::time_point now) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() > kSpoolPrefix.size() + kSpoolSuffix.size() && n.starts_with(kSpoolPrefix) &&
        n.ends_with(kSpoolSuffix)) {
      names.emplace_back(n);
    }
  }
  ::closedir(d);
  const auto cutoff = std::chrono::system_clock::to_time_t(now - std::chrono::hours(24));
  for (const auto& n : names) {
    const std::string p = dir + "/" + n;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime <= cutoff) ::unlink(p.c_str());
  }
}

Result<Prepared> PrepareFile(const std::atomic<bool>& cancel, const std::string& path,
                             const struct stat& facts) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return Fail(Reason(errno == ELOOP ? "source_changed" : "file_unavailable"));
  Prepared p;
  p.file = UniqueFd(raw);
  auto st = StatFd(raw);
  if (!st || !S_ISREG(st->st_mode) || IdOf(*st) != IdOf(facts))
    return Fail(Reason("source_changed"));
  Sha256 digest;
  std::string buf(kReadBuffer, '\0');
  std::int64_t total = 0;
  for (;;) {
    if (cancel.load()) return Fail(ErrCancelled());
    const ssize_t n = ::read(raw, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Reason("source_read_failed"));
    }
    if (n == 0) break;
    digest.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    total += n;
  }
  auto now = StatFd(raw);
  if (!now || total != now->st_size) return Fail(Reason("source_short_read"));
  if (::lseek(raw, 0, SEEK_SET) != 0) return Fail(Reason("seek_failed"));
  p.path = path;
  p.name = BaseName(path);
  p.sha256 = digest.HexDigest();
  p.size = total;
  p.file_id = IdOf(*st);
  return p;
}

Result<Prepared> PrepareZip(const std::atomic<bool>& cancel, const std::string& path,
                            const struct stat& facts, const ZipOptions& opts) {
  auto root = DirHandle::Open(path);
  if (!root) {
    const int err = ErrnoOf(root.error());
    return Fail(Reason(err == ELOOP || err == ENOTDIR ? "source_changed" : "source_unavailable"));
  }
  auto own = root->Stat();
  if (!own || !S_ISDIR(own->st_mode) || IdOf(*own) != IdOf(facts)) {
    return Fail(Reason("source_changed"));
  }
  const std::string top = SafeArchiveTop(path);
  auto rnd = RandomHex(12);
  if (!rnd) return Fail(Reason("archive_spool_failed"));
  Prepared p;
  p.temp_path = opts.spool_dir + "/" + std::string(kSpoolPrefix) + *rnd + std::string(kSpoolSuffix);
  const int fd =
      ::open(p.temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    p.temp_path.clear();
    return Fail(Reason("archive_spool_failed"));
  }
  p.file = UniqueFd(fd);
  auto fail = [&p](Error e) -> Result<Prepared> {
    ReleasePrepared(p);
    return Fail(std::move(e));
  };
  LimitedWriter out(fd, opts);
  ZipWriter zip(out);
  Walk walk{cancel, zip, top, p.skipped, p.resized, p.renamed, {}};
  auto walked = walk.Folder(*root, facts, 0, "", "");
  auto closed = zip.Close();
  if (!walked || !closed) {
    if (cancel.load()) return fail(ErrCancelled());
    if (out.exceeded()) return fail(ErrArchiveTooLarge());
    const Error& e = walked ? closed.error() : walked.error();
    const std::string& t = e.Text();
    if (t == "archive_too_deep" || t == "zip_write_failed" || t == "unreadable_directory" ||
        t == "unreadable_data" || t == "source_changed") {
      return fail(e);
    }
    return fail(Reason("zip_write_failed"));
  }
  auto st = StatFd(fd);
  if (!st || static_cast<std::uint64_t>(st->st_size) != out.written() ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    return fail(Reason("archive_spool_failed"));
  }
  p.path = path;
  p.name = top + ".zip";
  p.sha256 = out.HexDigest();
  p.size = st->st_size;
  p.file_id = IdOf(*st);
  return p;
}

}  // namespace qv::filetransfer
