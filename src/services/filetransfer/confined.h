// Folder handles that confine every path beneath them: the destination of an
// upload and a folder being archived are opened once, and every later
// lookup, creation, link and removal is resolved through the handle with
// openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so neither "..", an
// absolute path nor a symbolic link swapped in mid-transfer leads outside it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/files.h"

namespace qv::filetransfer {

// Two file-system facts name the same object when device and inode match.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
inline FileId IdOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }
inline bool IsRegular(const struct stat& st) { return S_ISREG(st.st_mode); }

// The errno an error carries, 0 when none.
int ErrnoOf(const Error& err);

// lstat / stat of an absolute path.
Result<struct stat> LstatPath(const std::string& path);
Result<struct stat> StatPath(const std::string& path);
Result<struct stat> StatFd(int fd);

// How LinkNoReplace committed the file.
enum class CommitKind { kLinked, kRenamed };

// One open folder. Move-only; not thread-safe (its owner uses it from one
// task at a time).
class DirHandle {
 public:
  // Opens an absolute folder path; a symbolic link as the last component
  // is refused (ELOOP), a non-folder with ENOTDIR.
  static Result<DirHandle> Open(const std::string& path);

  int fd() const { return fd_.get(); }
  Result<struct stat> Stat() const { return StatFd(fd_.get()); }

  // `rel` is a relative path below this folder ("a/b/c"); "" or "." is the
  // folder itself. Every intermediate component is resolved beneath the
  // handle without following symbolic links.
  Result<UniqueFd> OpenBeneath(std::string_view rel, int flags, mode_t mode = 0) const;
  // A folder below, the last component not followed either.
  Result<DirHandle> OpenDir(std::string_view rel) const;
  // Facts of the item at `rel`, not following it.
  Result<struct stat> Lstat(std::string_view rel) const;
  // Makes every missing folder of `rel` with mode 0700.
  Result<void> MkdirAll(std::string_view rel) const;
  // A new file at `rel` (it must not exist, a dangling link included), read
  // and write, with exactly `mode`.
  Result<UniqueFd> CreateExclusive(std::string_view rel, mode_t mode) const;
  Result<void> Unlink(std::string_view rel) const;
  // Gives the file at `from` the name `to`, never replacing what exists at
  // `to` (EEXIST then): a hard link, or, on a file system without hard
  // links, renameat2 with RENAME_NOREPLACE (the name `from` is gone then).
  // `links` false goes straight to the rename (for tests of that path).
  Result<CommitKind> LinkNoReplace(std::string_view from, std::string_view to,
                                   bool links = true) const;
  // The names in this folder, without "." and "..".
  Result<std::vector<std::string>> ReadNames() const;

 private:
  explicit DirHandle(UniqueFd fd) : fd_(std::move(fd)) {}
  // Opens the parent folder of `rel` beneath the handle and gives the leaf.
  Result<UniqueFd> OpenParent(std::string_view rel, std::string& leaf) const;

  UniqueFd fd_;
};

}  // namespace qv::filetransfer
