#include "services/filetransfer/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/format.h"

namespace qv::filetransfer {

namespace {

Error Sys(std::string_view op, std::string_view path, int err) {
  return ErrnoError(Sprintf("filetransfer: %s %s", op, path), err);
}

long OpenAt2(int dirfd, const char* path, int flags, mode_t mode) {
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return fd;
}

bool IsDotOrEmpty(std::string_view rel) { return rel.empty() || rel == "."; }

}  // namespace

int ErrnoOf(const Error& err) {
  const auto* s = As<SysError>(err);
  return s ? s->code : 0;
}

Result<struct stat> LstatPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(Sys("lstat", path, errno));
  return st;
}

Result<struct stat> StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Sys("stat", path, errno));
  return st;
}

Result<struct stat> StatFd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Sys("fstat", "", errno));
  return st;
}

Result<DirHandle> DirHandle::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Sys("open", path, errno));
  return DirHandle(UniqueFd(fd));
}

Result<UniqueFd> DirHandle::OpenBeneath(std::string_view rel, int flags, mode_t mode) const {
  const std::string p = IsDotOrEmpty(rel) ? std::string(".") : std::string(rel);
  const long fd = OpenAt2(fd_.get(), p.c_str(), flags, mode);
  if (fd < 0) return Fail(Sys("open", p, errno));
  return UniqueFd(static_cast<int>(fd));
}

Result<DirHandle> DirHandle::OpenDir(std::string_view rel) const {
  auto fd = OpenBeneath(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return Fail(fd.error());
  return DirHandle(std::move(*fd));
}

Result<UniqueFd> DirHandle::OpenParent(std::string_view rel, std::string& leaf) const {
  const std::size_t slash = rel.rfind('/');
  leaf = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (leaf.empty() || leaf == "." || leaf == "..") {
    return Fail(Sys("resolve", rel, EINVAL));
  }
  const std::string_view parent = slash == std::string_view::npos ? "." : rel.substr(0, slash);
  return OpenBeneath(parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

Result<struct stat> DirHandle::Lstat(std::string_view rel) const {
  if (IsDotOrEmpty(rel)) return Stat();
  std::string leaf;
  auto parent = OpenParent(rel, leaf);
  if (!parent) return Fail(parent.error());
  struct stat st;
  if (::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Sys("lstat", rel, errno));
  }
  return st;
}

Result<void> DirHandle::MkdirAll(std::string_view rel) const {
  if (IsDotOrEmpty(rel)) return {};
  std::size_t pos = 0;
  while (pos <= rel.size()) {
    std::size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string_view upto = rel.substr(0, slash);
    std::string leaf;
    auto parent = OpenParent(upto, leaf);
    if (!parent) return Fail(parent.error());
    if (::mkdirat(parent->get(), leaf.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Sys("mkdir", upto, errno));
    }
    // An existing item must be a real folder; opening it beneath proves it.
    if (auto d = OpenBeneath(upto, O_RDONLY | O_DIRECTORY | O_NOFOLLOW); !d) return Fail(d.error());
    pos = slash + 1;
  }
  return {};
}

Result<UniqueFd> DirHandle::CreateExclusive(std::string_view rel, mode_t mode) const {
  auto fd = OpenBeneath(rel, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd) return Fail(fd.error());
  if (::fchmod(fd->get(), mode) != 0) {
    const int err = errno;
    (void)Unlink(rel);
    return Fail(Sys("chmod", rel, err));
  }
  return std::move(*fd);
}

Result<void> DirHandle::Unlink(std::string_view rel) const {
  std::string leaf;
  auto parent = OpenParent(rel, leaf);
  if (!parent) return Fail(parent.error());
  if (::unlinkat(parent->get(), leaf.c_str(), 0) != 0) return Fail(Sys("remove", rel, errno));
  return {};
}

Result<CommitKind> DirHandle::LinkNoReplace(std::string_view from, std::string_view to,
                                            bool links) const {
  std::string from_leaf;
  std::string to_leaf;
  auto from_parent = OpenParent(from, from_leaf);
  if (!from_parent) return Fail(from_parent.error());
  auto to_parent = OpenParent(to, to_leaf);
  if (!to_parent) return Fail(to_parent.error());
  if (links &&
      ::linkat(from_parent->get(), from_leaf.c_str(), to_parent->get(), to_leaf.c_str(), 0) == 0) {
    return CommitKind::kLinked;
  }
  const int err = links ? errno : EPERM;
  // File systems without hard links (FAT, some network and FUSE mounts) say
  // so with one of these; the rename keeps the never-overwrite promise.
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK) {
    return Fail(Sys("link", to, err));
  }
  if (::renameat2(from_parent->get(), from_leaf.c_str(), to_parent->get(), to_leaf.c_str(),
                  RENAME_NOREPLACE) != 0) {
    return Fail(Sys("rename", to, errno));
  }
  return CommitKind::kRenamed;
}

Result<std::vector<std::string>> DirHandle::ReadNames() const {
  const int dup = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return Fail(Sys("open", ".", errno));
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dup);
    return Fail(Sys("readdir", ".", err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(Sys("readdir", ".", err));
  return names;
}

}  // namespace qv::filetransfer
