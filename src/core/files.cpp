#include "core/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace qv {
namespace {

namespace fs = std::filesystem;

// Room for one read before the size is known, and the least a buffer grows by.
constexpr std::size_t kReadChunk = 64 * 1024;

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns its text, which may or may not live in buf;
  // unlike strerror it is safe when other threads report errors too.
  return std::string(strerror_r(err, buf, sizeof buf));
}

Result<void> WriteAllTo(int fd, std::string_view bytes, std::string_view context) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(context, errno));
    }
    // A zero-length write for a non-empty request would repeat forever.
    if (n == 0) return Fail(ErrnoError(context, EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> FsyncFd(int fd, const fs::path& path) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return Fail(FilesError("fsync", path, errno));
  }
  return {};
}

// Makes a rename or link in `dir` durable. Filesystems that cannot sync a
// folder say EINVAL; there is nothing more we could do for them.
Result<void> FsyncDir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(FilesError("open", dir, errno));
  while (::fsync(fd.get()) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL) return {};
    return Fail(FilesError("fsync", dir, errno));
  }
  return {};
}

Result<std::string> RandomHex(std::size_t n_bytes) {
  std::array<unsigned char, 32> raw{};
  if (n_bytes > raw.size()) n_bytes = raw.size();
  std::size_t got = 0;
  while (got < n_bytes) {
    ssize_t n = ::getrandom(raw.data() + got, n_bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("files: getrandom", errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n_bytes * 2);
  for (std::size_t i = 0; i < n_bytes; ++i) {
    out += kHex[raw[i] >> 4];
    out += kHex[raw[i] & 0xf];
  }
  return out;
}

// The folder a target lives in, "." for a bare file name.
fs::path FolderOf(const fs::path& target) {
  fs::path dir = target.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// A temporary beside its target that removes itself unless kept. The name
// starts with a dot so folder listings and globs of real entries skip it, and
// carries 64 random bits so nobody can plant a file or symlink there first.
class TempBeside {
 public:
  static Result<TempBeside> Create(const fs::path& target, mode_t mode) {
    if (!target.has_filename()) return Fail(FilesError("create", target, EINVAL));
    auto suffix = RandomHex(8);
    if (!suffix) return Fail(suffix.error());
    fs::path path = target.parent_path() / ("." + target.filename().native() + ".tmp-" + *suffix);
    auto fd = CreateExclusive(path, mode);
    if (!fd) return Fail(fd.error());
    return TempBeside(std::move(path), std::move(*fd));
  }

  TempBeside(TempBeside&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::move(other.fd_)), armed_(other.armed_) {
    other.armed_ = false;
  }
  TempBeside& operator=(TempBeside&&) = delete;
  ~TempBeside() {
    fd_.reset();
    if (armed_) ::unlink(path_.c_str());
  }

  const fs::path& path() const { return path_; }

  // Writes the content, makes it durable and closes the descriptor.
  Result<void> Fill(std::string_view bytes) {
    if (auto ok = WriteAllTo(fd_.get(), bytes, "files: write " + path_.native()); !ok) return ok;
    if (auto ok = FsyncFd(fd_.get(), path_); !ok) return ok;
    fd_.reset();
    return {};
  }

  // The name no longer refers to a file of ours: it was renamed away.
  void Disarm() { armed_ = false; }

  // Removes the name now rather than at destruction, so that a folder fsync
  // that follows covers the removal too.
  void Remove() {
    fd_.reset();
    if (armed_) ::unlink(path_.c_str());
    armed_ = false;
  }

 private:
  TempBeside(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  fs::path path_;
  UniqueFd fd_;
  bool armed_ = true;
};

// Like MkdirAll: existing folders (followed through symlinks) are accepted,
// missing ones are created 0700 from the top down.
Result<void> MakeParents(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(FilesError("mkdir", dir, ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto ok = MakeParents(parent); !ok) return ok;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile; that is as good.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(FilesError("mkdir", dir, err));
  }
  return {};
}

}  // namespace

Error ErrnoError(std::string_view context, int err) {
  std::string text(context);
  text += ": ";
  text += ErrnoText(err);
  return Error::WithValue(std::move(text), SysError{err});
}

Error FilesError(std::string_view op, const fs::path& path, int err) {
  std::string context = "files: ";
  context += op;
  context += ' ';
  context += path.native();
  return ErrnoError(context, err);
}

const Error& ErrTooLarge() {
  static const Error err = Error::New("files: too large");
  return err;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    // Linux releases the descriptor even when close fails, EINTR included,
    // so retrying could close a descriptor another thread just opened.
    ::close(fd_);
  }
  fd_ = fd;
}

Result<UniqueFd> CreateExclusive(const fs::path& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return Fail(FilesError("create", path, errno));
  // open(2) applied the umask; the caller asked for this exact mode.
  if (::fchmod(fd.get(), mode) != 0) {
    int err = errno;
    fd.reset();
    ::unlink(path.c_str());
    return Fail(FilesError("chmod", path, err));
  }
  return fd;
}

Result<UniqueFd> OpenNoFollow(const fs::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(FilesError("open", path, errno));
  return fd;
}

Result<void> WriteAll(int fd, std::string_view bytes) {
  return WriteAllTo(fd, bytes, "files: write");
}

Result<std::string> ReadAll(int fd, std::size_t max_bytes) {
  auto too_large = [max_bytes] {
    return Fail(Error::Wrap("files: read: larger than " + std::to_string(max_bytes) + " bytes",
                            {ErrTooLarge()}));
  };
  // One byte past the cap is how a longer file shows itself.
  const std::size_t limit =
      max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;

  std::size_t initial = kReadChunk;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
    initial = static_cast<std::size_t>(st.st_size) + 1;  // +1 to see EOF without growing
  }

  std::string buf;
  buf.resize(std::min(initial, limit));
  std::size_t len = 0;
  for (;;) {
    if (len == buf.size()) {
      // Grow into a fresh string: reserve on a used string may round its
      // request up to twice the old capacity, past the cap.
      std::size_t next = buf.size() < limit / 2 ? buf.size() * 2 : limit;
      next = std::max(next, std::min(kReadChunk, limit));
      std::string bigger;
      bigger.reserve(next);
      bigger.assign(buf, 0, len);
      bigger.resize(next);
      buf.swap(bigger);
    }
    ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("files: read", errno));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
    if (len > max_bytes) return too_large();
  }
  buf.resize(len);
  return buf;
}

Result<void> AtomicReplace(const fs::path& target, std::string_view bytes, mode_t mode) {
  auto temp = TempBeside::Create(target, mode);
  if (!temp) return Fail(temp.error());
  if (auto ok = temp->Fill(bytes); !ok) return ok;
  if (::rename(temp->path().c_str(), target.c_str()) != 0) {
    return Fail(
        ErrnoError("files: rename " + temp->path().native() + " " + target.native(), errno));
  }
  temp->Disarm();
  return FsyncDir(FolderOf(target));
}

Result<void> CreateNew(const fs::path& target, std::string_view bytes, mode_t mode) {
  auto temp = TempBeside::Create(target, mode);
  if (!temp) return Fail(temp.error());
  if (auto ok = temp->Fill(bytes); !ok) return ok;
  // link(2), unlike rename(2), never replaces: of racing writers only one
  // gets the name, and the others see EEXIST. The target keeps the inode
  // after the temporary name is gone.
  if (::link(temp->path().c_str(), target.c_str()) != 0) {
    return Fail(FilesError("create", target, errno));
  }
  temp->Remove();
  return FsyncDir(FolderOf(target));
}

Result<void> EnsurePrivateDir(const fs::path& dir_in) {
  // "a/b/" names the folder a/b.
  fs::path dir = dir_in.has_filename() ? dir_in : dir_in.parent_path();
  if (!dir.has_filename()) return Fail(FilesError("mkdir", dir_in, EINVAL));

  fs::path parent = dir.parent_path();
  if (!parent.empty()) {
    if (auto ok = MakeParents(parent); !ok) return ok;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(FilesError("mkdir", dir, errno));
  }
  // Open without following and change the mode through the descriptor, so a
  // symlink swapped in after mkdir cannot redirect the chmod.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    // O_DIRECTORY reports a symlink to a folder as ENOTDIR; name the refusal
    // for what it is.
    struct stat lst {};
    if (err == ENOTDIR && ::lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) err = ELOOP;
    return Fail(FilesError("mkdir", dir, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(FilesError("stat", dir, errno));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return Fail(FilesError("chmod", dir, errno));
  }
  return {};
}

}  // namespace qv
