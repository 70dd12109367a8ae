#include "foundation/diaglog/file_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "core/format.h"
#include "foundation/buildinfo/buildinfo.h"

namespace qv::diaglog {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDefaultMaxBytes = 5 * 1024 * 1024;
constexpr std::int64_t kDefaultMaxFiles = 5;
constexpr std::int64_t kDefaultMaxChild = 3;
constexpr std::int64_t kDefaultMaxChildAll = 9;

const RE2& LogFilePattern() {
  static const RE2 pattern(
      R"(^((?:child-[a-z0-9-]+-)?)quorvane-[0-9]{8}T[0-9]{6}Z-([0-9]+)-[0-9]{3,}\.log$)");
  return pattern;
}

// "20060102T150405Z" in UTC.
std::string StartStamp(Clock::WallTime t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

struct Candidate {
  fs::path path;
  std::string group;
  std::int64_t pid = 0;
  struct timespec mod {};
};

bool NewerFirst(const Candidate& a, const Candidate& b) {
  if (a.mod.tv_sec != b.mod.tv_sec) return a.mod.tv_sec > b.mod.tv_sec;
  if (a.mod.tv_nsec != b.mod.tv_nsec) return a.mod.tv_nsec > b.mod.tv_nsec;
  return a.path.native() > b.path.native();
}

// Every entry of `dir` that is not a folder and is named like a log file.
// An entry whose information cannot be read is left out, and so left alone.
std::vector<Candidate> ListCandidates(const fs::path& dir) {
  std::vector<Candidate> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    auto info = ParseLogFileName(name);
    if (!info) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    out.push_back(Candidate{dir / name, std::move(info->group), info->pid, st.st_mtim});
  }
  ::closedir(d);
  return out;
}

}  // namespace

FileLimits DefaultedLimits(FileLimits limits) {
  if (limits.max_bytes <= 0) limits.max_bytes = kDefaultMaxBytes;
  if (limits.max_files <= 0) limits.max_files = kDefaultMaxFiles;
  if (limits.max_child <= 0) limits.max_child = kDefaultMaxChild;
  if (limits.max_child_all <= 0) limits.max_child_all = kDefaultMaxChildAll;
  return limits;
}

Result<fs::path> DefaultDir(const EnvLookup& env) {
  auto cache = UserCacheDir(env);
  if (!cache) return Fail(Errorf("log directory: %w", cache.error()));
  return *cache / kAppFolderName / "logs";
}

Result<fs::path> DefaultDir() { return DefaultDir(ProcessEnv()); }

std::string RolePrefix(std::string_view role) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const auto first = role.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  role = role.substr(first, role.find_last_not_of(kBlanks) - first + 1);

  std::string out = "child-";
  for (std::size_t i = 0; i < role.size();) {
    const auto c = static_cast<unsigned char>(role[i]);
    if (c < 0x80) {
      const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      const bool keep =
          lower == '-' || (lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'z');
      out.push_back(keep ? lower : '-');
      ++i;
      continue;
    }
    // One dash per character: step over a whole UTF-8 sequence. A byte that
    // does not start a valid sequence counts as one character on its own, as
    // an invalid byte decodes to one replacement character.
    std::size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    }
    bool valid = len > 1 && i + len <= role.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(role[i + k]) & 0xC0) == 0x80;
    }
    if (valid && len >= 3) {
      // Overlong, surrogate and beyond-range forms are invalid too.
      const auto c1 = static_cast<unsigned char>(role[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
          (c == 0xF4 && c1 >= 0x90)) {
        valid = false;
      }
    }
    out.push_back('-');
    i += valid ? len : 1;
  }
  out.push_back('-');
  return out;
}

std::string LogFileName(std::string_view prefix, Clock::WallTime start, std::int64_t pid,
                        std::int64_t seq) {
  return fmt::format("{}quorvane-{}-{}-{:03d}.log", prefix, StartStamp(start), pid, seq);
}

std::optional<LogFileInfo> ParseLogFileName(std::string_view name) {
  std::string group;
  re2::StringPiece pid_piece;
  if (!RE2::FullMatch(name, LogFilePattern(), &group, &pid_piece)) return std::nullopt;
  const std::string_view pid_text = pid_piece;
  LogFileInfo info{std::move(group), 0};
  const auto [ptr, ec] =
      std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), info.pid);
  // Too many digits for any process id: no process can own the file.
  if (ec != std::errc()) info.pid = std::numeric_limits<std::int64_t>::max();
  return info;
}

std::string HeaderLine(std::int64_t pid, Clock::WallTime now) {
  const buildinfo::Version id = buildinfo::Current();
  return Sprintf(
      "[DIAGLOG] start product=%s version=%s build_time_utc=%s pid=%d os=%s/%s "
      "started_utc=%s\n",
      id.product, id.version, id.build_time_utc, pid, id.platform, id.arch, FormatRFC3339Nano(now));
}

bool ProcessAlive(std::int64_t pid) {
  // kill(0, ...) and negative ids address process groups, which would make
  // every such file look alive; they name no single writer.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

Result<std::unique_ptr<FileSink>> FileSink::Open(fs::path dir, std::string prefix,
                                                 FileLimits limits, Clock& clock) {
  if (auto ok = EnsurePrivateDir(dir); !ok) return Fail(ok.error());
  std::unique_ptr<FileSink> sink(
      new FileSink(std::move(dir), std::move(prefix), DefaultedLimits(limits), clock));
  if (auto ok = sink->OpenNext(); !ok) return Fail(ok.error());
  sink->Prune();
  return sink;
}

Result<void> FileSink::OpenNext() {
  const Clock::WallTime start = clock_.Now();
  UniqueFd fd;
  fs::path path;
  for (;;) {
    ++seq_;
    path = dir_ / LogFileName(prefix_, start, pid_, seq_);
    auto created = CreateExclusive(path, 0600);
    if (created) {
      fd = std::move(*created);
      break;
    }
    // Another writer (or an earlier run with a recycled pid) owns the name;
    // never append to or truncate someone else's file.
    const SysError* sys = As<SysError>(created.error());
    if (sys == nullptr || sys->code != EEXIST) return Fail(created.error());
  }
  if (auto ok = WriteAll(fd.get(), HeaderLine(pid_, clock_.Now())); !ok) return ok;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(FilesError("stat", path, errno));
  file_ = std::move(fd);
  current_ = std::move(path);
  size_ = st.st_size;
  return {};
}

void FileSink::Remember(const Error& err) {
  if (!err_) err_ = err;
}

void FileSink::Write(std::string_view line) {
  if (!file_) return;
  const auto cost = static_cast<std::int64_t>(line.size()) + 1;
  if (size_ > 0 && size_ + cost > limits_.max_bytes) {
    if (auto ok = Rotate(); !ok) {
      Remember(ok.error());
      return;
    }
  }
  scratch_.assign(line);
  scratch_.push_back('\n');
  if (auto ok = WriteAll(file_.get(), scratch_); !ok) {
    Remember(ok.error());
    file_.reset();
    return;
  }
  size_ += cost;
}

Result<void> FileSink::Rotate() {
  file_.reset();
  if (auto ok = OpenNext(); !ok) return ok;
  Prune();
  return {};
}

Result<void> FileSink::Close() {
  Result<void> closed;
  if (file_) {
    if (::close(file_.release()) != 0) closed = Fail(FilesError("close", current_, errno));
  }
  if (err_) return Fail(*err_);
  return closed;
}

void FileSink::Prune() {
  std::vector<Candidate> candidates = ListCandidates(dir_);
  std::sort(candidates.begin(), candidates.end(), NewerFirst);

  std::map<std::string, std::int64_t> counts;
  std::int64_t child_total = 0;
  auto keep = [&](const std::string& group) {
    ++counts[group];
    if (!group.empty()) ++child_total;
  };
  if (file_) keep(prefix_);

  for (const Candidate& c : candidates) {
    if (file_ && c.path == current_) continue;
    // Another live process may still be appending to its files, even old
    // ones it rotated away from; they stay, but take their place in the
    // count so the folder stays bounded. Our own older files prune normally.
    const bool live_writer = c.pid != pid_ && ProcessAlive(c.pid);
    bool stays;
    if (c.group.empty()) {
      stays = counts[c.group] < limits_.max_files;
    } else {
      stays = counts[c.group] < limits_.max_child && child_total < limits_.max_child_all;
    }
    if (stays || live_writer) {
      keep(c.group);
      continue;
    }
    ::unlink(c.path.c_str());
  }
}

}  // namespace qv::diaglog
