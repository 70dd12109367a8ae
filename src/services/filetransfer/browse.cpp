// Remote browsing: roots, folder listings page by page, and downloads of a
// browsed file or folder (a folder as a spooled zip archive). Each request
// runs on a browse executor without the host's lock and takes it only to
// reply or to install the download.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>

#include "core/format.h"
#include "core/log.h"
#include "services/filetransfer/host.h"
#include "services/filetransfer/names.h"
#include "services/filetransfer/state.h"

namespace qv::filetransfer {

namespace {

// Absolute, and without a NUL: the system would read a path only up to its
// first NUL and so act on another item than the one named.
bool IsBrowsablePath(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

constexpr std::int64_t kDefaultPage = 200;
constexpr std::int64_t kMaxPage = 500;
constexpr std::size_t kPageBudget = 48128;
constexpr auto kListingKeep = std::chrono::seconds(30);

std::string OpOf(std::string_view type) {
  if (type == "fs_list") return "list";
  if (type == "fs_roots") return "roots";
  return "download";
}

// RFC 3339 in the computer's offset, fraction without trailing zeros.
std::string LocalTime(const struct timespec& ts) {
  struct tm tm {};
  const time_t secs = ts.tv_sec;
  if (localtime_r(&secs, &tm) == nullptr) return {};
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ts.tv_nsec != 0) {
    std::string frac = Sprintf("%09d", static_cast<long>(ts.tv_nsec));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (tm.tm_gmtoff == 0) return out + "Z";
  const long off = tm.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  return out + Sprintf("%s%02d:%02d", off < 0 ? "-" : "+", a / 3600, (a % 3600) / 60);
}

std::string LowerName(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The path a cleaned request path names on disk: the path itself, or, when
// nothing is there, the bytes of a name the listing sent escaped.
std::string DiskPath(const std::string& cleaned) {
  const std::string raw = UnescapePath(cleaned);
  if (raw == cleaned) return cleaned;
  struct stat st;
  if (::lstat(cleaned.c_str(), &st) == 0) return cleaned;
  return raw;
}

}  // namespace

struct Host::Listing {
  std::string path;
  FileId id;
  struct timespec mtime {};
  Clock::MonoTime taken;
  std::vector<std::string> names;  // sorted by lower-cased name
};

void Host::HandleFsMessageLocked(const FileMessage& m) {
  if (m.type == "fs_cancel") return HandleFsCancelLocked(m.request_id);
  if (m.request_id.empty()) return;
  if (fs_inflight_.contains(m.request_id)) {
    FileMessage r;
    r.type = "fs_result";
    r.request_id = m.request_id;
    r.op = OpOf(m.type);
    r.error = "duplicate_request";
    r.path = m.path;
    SendLocked(std::move(r));
    return;
  }
  if (ClosedLocked()) return;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const std::string cleaned = CleanPath(m.path);
  if (m.type == "fs_download") {
    if (!fs_preparing_.empty() || download_) {
      FileMessage r;
      r.type = "fs_result";
      r.request_id = m.request_id;
      r.op = "download";
      r.error = "another_download_active";
      r.path = cleaned;
      SendLocked(std::move(r));
      return;
    }
    fs_preparing_ = m.request_id;
  }
  fs_inflight_[m.request_id] = cancel;
  const std::uint64_t gen = generation_;
  auto self = shared_from_this();
  bool posted = false;
  if (m.type == "fs_roots") {
    posted = list_exec_.Post(
        [self, cancel, id = m.request_id, gen] { self->RunFsRoots(cancel, id, gen); });
  } else if (m.type == "fs_list") {
    posted =
        list_exec_.Post([self, cancel, id = m.request_id, gen, cleaned, off = m.offset,
                         lim = m.limit] { self->RunFsList(cancel, id, gen, cleaned, off, lim); });
  } else {
    posted = prep_exec_.Post([self, cancel, id = m.request_id, gen, cleaned] {
      self->RunFsDownload(cancel, id, gen, cleaned);
    });
  }
  if (!posted) {
    fs_inflight_.erase(m.request_id);
    if (fs_preparing_ == m.request_id) fs_preparing_.clear();
  }
}

void Host::HandleFsCancelLocked(const std::string& request_id) {
  if (request_id.empty()) return;
  if (auto it = fs_inflight_.find(request_id); it != fs_inflight_.end()) {
    it->second->store(true);
    return;
  }
  if (download_ && !download_->request_id.empty() && download_->request_id == request_id) {
    const std::string path;
    FinishDownloadLocked("cancelled");
    FileMessage r;
    r.type = "fs_result";
    r.request_id = request_id;
    r.op = "download";
    r.error = "cancelled";
    SendLocked(std::move(r));
  }
}

bool Host::FinishFsLocked(const std::string& request_id, std::uint64_t generation,
                          FileMessage reply) {
  fs_inflight_.erase(request_id);
  if (fs_preparing_ == request_id) fs_preparing_.clear();
  if (ClosedLocked() || generation != generation_) return false;
  reply.type = "fs_result";
  reply.request_id = request_id;
  return SendLocked(std::move(reply));
}

void Host::RunFsRoots(CancelFlag cancel, std::string request_id, std::uint64_t generation) {
  FileMessage r;
  r.op = "roots";
  if (cancel->load()) {
    r.error = "cancelled";
  } else {
    r.ok = true;
    r.roots.push_back(FsRoot{"/", "/"});
    const std::string home = cfg_.home_dir.empty() ? std::string() : CleanPath(cfg_.home_dir);
    if (!home.empty() && home != "/") r.roots.push_back(FsRoot{"Home", EscapePath(home)});
  }
  {
    std::lock_guard lock(mu_);
    FinishFsLocked(request_id, generation, std::move(r));
  }
  Flush();
}

void Host::RunFsList(CancelFlag cancel, std::string request_id, std::uint64_t generation,
                     std::string path, std::int64_t offset, std::int64_t limit) {
  FileMessage r;
  r.op = "list";
  r.path = path;
  const auto fail = [&](std::string_view reason) {
    r.error = cancel->load() ? "cancelled" : std::string(reason);
    {
      std::lock_guard lock(mu_);
      FinishFsLocked(request_id, generation, std::move(r));
    }
    Flush();
  };
  if (!IsBrowsablePath(path)) return fail("invalid_path");
  const std::string disk = DiskPath(path);
  auto st = StatPath(disk);
  if (!st) return fail("inaccessible_path");
  if (!S_ISDIR(st->st_mode)) return fail("not_a_directory");
  if (offset < 0) return fail("invalid_offset");

  // Paging through one folder reuses its sorted names while the folder is
  // unchanged (same identity and modification time) and the listing young.
  std::shared_ptr<const Listing> listing;
  {
    std::lock_guard lock(listing_mu_);
    if (offset > 0 && listing_ && listing_->path == disk && listing_->id == IdOf(*st) &&
        listing_->mtime.tv_sec == st->st_mtim.tv_sec &&
        listing_->mtime.tv_nsec == st->st_mtim.tv_nsec &&
        clock_.Monotonic() - listing_->taken < kListingKeep) {
      listing = listing_;
    }
  }
  if (!listing) {
    auto fresh = std::make_shared<Listing>();
    fresh->path = disk;
    fresh->id = IdOf(*st);
    fresh->mtime = st->st_mtim;
    fresh->taken = clock_.Monotonic();
    DIR* d = ::opendir(disk.c_str());
    if (d == nullptr) return fail("inaccessible_path");
    std::vector<std::pair<std::string, std::string>> keyed;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") keyed.emplace_back(LowerName(n), std::string(n));
      if (cancel->load()) break;
      errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    if (cancel->load()) return fail("cancelled");
    if (err != 0) return fail("inaccessible_path");
    std::sort(keyed.begin(), keyed.end());
    fresh->names.reserve(keyed.size());
    for (auto& [k, n] : keyed) fresh->names.push_back(std::move(n));
    listing = fresh;
    std::lock_guard lock(listing_mu_);
    listing_ = listing;
  }
  const auto count = static_cast<std::int64_t>(listing->names.size());
  const std::int64_t from = std::min(offset, count);
  const std::int64_t page = limit <= 0 ? kDefaultPage : std::min(limit, kMaxPage);
  std::size_t budget = 0;
  std::int64_t i = from;
  for (; i < count && static_cast<std::int64_t>(r.entries.size()) < page; ++i) {
    if (cancel->load()) return fail("cancelled");
    const std::string& name = listing->names[static_cast<std::size_t>(i)];
    FsEntry e;
    e.name = EscapeName(name);
    e.path = EscapePath(Join(path, name));
    struct stat est;
    if (::lstat(Join(disk, name).c_str(), &est) == 0) {
      e.kind = S_ISLNK(est.st_mode)   ? "link"
               : S_ISDIR(est.st_mode) ? "directory"
               : S_ISREG(est.st_mode) ? "file"
                                      : "other";
      e.modified_at = LocalTime(est.st_mtim);
      if (S_ISREG(est.st_mode)) e.size = est.st_size;
    } else {
      e.kind = "other";
    }
    budget += EncodeEntry(e).size() + 1;
    if (!r.entries.empty() && budget > kPageBudget) break;
    r.entries.push_back(std::move(e));
  }
  if (cancel->load()) return fail("cancelled");
  r.ok = true;
  r.parent = path == "/" ? std::string() : ParentPath(path);
  r.next_offset = i < count ? i : 0;
  {
    std::lock_guard lock(mu_);
    FinishFsLocked(request_id, generation, std::move(r));
  }
  Flush();
}

void Host::RunFsDownload(CancelFlag cancel, std::string request_id, std::uint64_t generation,
                         std::string path) {
  Result<Prepared> prepared = Fail(Error::New("inaccessible_path"));
  if (!IsBrowsablePath(path)) {
    prepared = Fail(Error::New("invalid_path"));
  } else {
    const std::string disk = DiskPath(path);
    auto st = LstatPath(disk);
    if (!st) {
      prepared = Fail(Error::New("inaccessible_path"));
    } else if (S_ISLNK(st->st_mode)) {
      prepared = Fail(Error::New("link_not_supported"));
    } else if (S_ISDIR(st->st_mode)) {
      prepared = PrepareZip(*cancel, disk, *st,
                            ZipOptions{cfg_.max_file_bytes, cfg_.spool_dir, cfg_.volume_space});
      if (prepared) prepared->name = SafeArchiveTop(path) + ".zip";
    } else if (!S_ISREG(st->st_mode)) {
      prepared = Fail(Error::New("not_a_regular_file"));
    } else {
      prepared = PrepareFile(*cancel, disk, *st);
      if (prepared) prepared->name = EscapeName(BaseName(disk));
    }
  }
  FileMessage r;
  r.op = "download";
  r.path = path;
  {
    std::lock_guard lock(mu_);
    if (!prepared) {
      r.error = cancel->load() ? "cancelled" : prepared.error().Text();
      FinishFsLocked(request_id, generation, std::move(r));
    } else {
      fs_inflight_.erase(request_id);
      if (fs_preparing_ == request_id) fs_preparing_.clear();
      if (ClosedLocked() || generation != generation_) {
        ReleasePrepared(*prepared);
      } else if (cancel->load()) {
        ReleasePrepared(*prepared);
        r.error = "cancelled";
        FinishFsLocked(request_id, generation, std::move(r));
      } else if (download_) {
        ReleasePrepared(*prepared);
        r.error = "another_download_active";
        FinishFsLocked(request_id, generation, std::move(r));
      } else {
        r.ok = true;
        r.transfer_id = request_id;
        r.skipped = prepared->skipped;
        FinishFsLocked(request_id, generation, std::move(r));
        InstallDownloadLocked(std::move(*prepared), request_id, request_id, clock_.Now());
      }
    }
  }
  Flush();
}

}  // namespace qv::filetransfer
