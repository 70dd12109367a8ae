// Secure file primitives shared by everything that keeps state on disk: the
// key store, the state file, logs and uploads.
//
// Every file we create is made with O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC
// and then given its exact mode with fchmod, so neither a planted symlink nor
// the caller's umask decides where the bytes land or who may read them.
// Whole-file writes go through a temporary in the target's folder that is
// fsynced before it becomes visible, so a reader never sees half a file and a
// crash leaves either the old content or the new.
//
// All functions are safe to call from any thread; they share no state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv {

// An operating-system error number carried inside an Error, so a caller can
// branch on it: `if (auto* s = As<SysError>(err); s && s->code == EEXIST)`.
struct SysError {
  int code = 0;
};

// An error "<context>: <strerror(err)>" carrying SysError{err}. Packages build
// their own contexts, e.g. ErrnoError("files: create /x/y", EEXIST) gives
// "files: create /x/y: File exists".
Error ErrnoError(std::string_view context, int err);

// "files: <op> <path>: <strerror(err)>" carrying SysError{err}.
Error FilesError(std::string_view op, const std::filesystem::path& path, int err);

// ReadAll found more bytes than its cap. Wrapped, with the cap in the text.
const Error& ErrTooLarge();

// Owns one open file descriptor and closes it when destroyed. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the current descriptor, if any, and owns `fd` instead. A close
  // error is ignored: writers that care fsync before letting go.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Creates a new file opened for writing with exactly `mode` (umask does not
// narrow it). Fails when anything already exists at `path`, a dangling symlink
// included; the error carries EEXIST then.
Result<UniqueFd> CreateExclusive(const std::filesystem::path& path, mode_t mode);

// Opens an existing file with `flags` (O_RDONLY, O_WRONLY, ...) but refuses a
// symlink as the last path component (ELOOP). O_CLOEXEC is always added. If
// `flags` holds O_CREAT the file is created as 0600 less the umask; use
// CreateExclusive to create files with an exact mode.
Result<UniqueFd> OpenNoFollow(const std::filesystem::path& path, int flags);

// Writes all of `bytes`, resuming after short writes and EINTR.
Result<void> WriteAll(int fd, std::string_view bytes);

// Reads to end of file, at most `max_bytes`. A longer file is an error that
// Is() ErrTooLarge(); the buffer never grows beyond max_bytes + 1 (a regular
// file whose size already exceeds the cap is refused before reading).
Result<std::string> ReadAll(int fd, std::size_t max_bytes);

// Replaces `target` with a file holding `bytes` and exactly `mode`: writes a
// temporary beside it, fsyncs it, renames it over the target and fsyncs the
// folder. A symlink at `target` is replaced itself, never followed. On failure
// before the rename the temporary is removed and the old target is untouched;
// if only the final folder fsync fails the new content is in place but its
// durability is unknown, and the error says so.
Result<void> AtomicReplace(const std::filesystem::path& target, std::string_view bytes,
                           mode_t mode);

// Creates `target`, which must not exist, holding `bytes` with exactly `mode`.
// Readers see either no file or the whole file. Of several concurrent callers
// for one target exactly one succeeds; the others fail with EEXIST.
Result<void> CreateNew(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

// Creates `dir` and its missing parents with mode 0700 and sets `dir` itself
// to 0700 even when it existed with a wider mode. Refuses when `dir` is a
// symlink (ELOOP) or not a folder (ENOTDIR). Existing parents are left as they
// are, symlinked parents included.
Result<void> EnsurePrivateDir(const std::filesystem::path& dir);

}  // namespace qv
