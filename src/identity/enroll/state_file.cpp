#include "identity/enroll/state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/codec.h"
#include "core/files.h"
#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "identity/enroll/errors.h"
#include "identity/hostkey/statements.h"

namespace qv::enroll {
namespace {

namespace fs = std::filesystem;
using json::Value;

int FlockTry(int fd) {
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// ---- JSON -------------------------------------------------------------------

Value RecordJSON(const Record& r) {
  Value o = Value::object();
  o["origin"] = r.origin;
  o["kfp"] = r.kfp;
  o["computer_id"] = r.computer_id;
  o["owner_label"] = r.owner_label;
  o["owner_kind"] = r.owner_kind;
  json::PutIfNotEmpty(o, "owner_id", r.owner_id);
  json::PutIfNotEmpty(o, "firm_label", r.firm_label);
  json::PutIfNotZero(o, "owner_epoch", r.owner_epoch);
  return o;
}

Value PendingJSON(const PendingUnenroll& p) {
  Value o = Value::object();
  o["origin"] = p.origin;
  o["computer_id"] = p.computer_id;
  o["alg"] = p.alg;
  o["public_key"] = p.public_key;
  o["ts"] = p.ts;
  o["nonce"] = p.nonce;
  o["sig"] = p.signature;
  return o;
}

Value OwnerChangeJSON(const OwnerChange& c) {
  Value o = Value::object();
  o["origin"] = c.origin;
  o["computer_id"] = c.computer_id;
  json::PutIfNotZero(o, "epoch", c.epoch);
  o["at"] = c.at;
  json::PutIfNotEmpty(o, "by", c.by);
  return o;
}

Value BindOfferJSON(const BindOffer& b) {
  Value o = Value::object();
  o["origin"] = b.origin;
  json::PutIfNotEmpty(o, "computer_id", b.computer_id);
  return o;
}

Value LinkedOwnerJSON(const LinkedOwner& l) {
  Value o = Value::object();
  o["origin"] = l.origin;
  o["computer_id"] = l.computer_id;
  o["owner_id"] = l.owner_id;
  return o;
}

// Reading follows Go's decoder: a nested object is read with its own reader,
// and the first type error anywhere makes the whole content unreadable.
class Decoder {
 public:
  bool ok() const { return ok_; }

  void Note(const json::ObjectReader& r) { ok_ = ok_ && r.ok(); }

  template <class T, class Fill>
  std::optional<T> Object(json::ObjectReader& parent, std::string_view key, Fill fill) {
    const Value* raw = parent.Raw(key);
    if (raw == nullptr) return std::nullopt;
    json::ObjectReader r(*raw);
    T out;
    fill(r, out);
    Note(r);
    return out;
  }

 private:
  bool ok_ = true;
};

void FillRecord(json::ObjectReader& r, Record& out) {
  out.origin = r.String("origin").value_or("");
  out.kfp = r.String("kfp").value_or("");
  out.computer_id = r.String("computer_id").value_or("");
  out.owner_label = r.String("owner_label").value_or("");
  out.owner_kind = r.String("owner_kind").value_or("");
  out.owner_id = r.String("owner_id").value_or("");
  out.firm_label = r.String("firm_label").value_or("");
  out.owner_epoch = r.I64("owner_epoch").value_or(0);
}

void FillPending(json::ObjectReader& r, PendingUnenroll& out) {
  out.origin = r.String("origin").value_or("");
  out.computer_id = r.String("computer_id").value_or("");
  out.alg = r.String("alg").value_or("");
  out.public_key = r.String("public_key").value_or("");
  out.ts = r.I64("ts").value_or(0);
  out.nonce = r.String("nonce").value_or("");
  out.signature = r.String("sig").value_or("");
}

void FillOwnerChange(json::ObjectReader& r, OwnerChange& out) {
  out.origin = r.String("origin").value_or("");
  out.computer_id = r.String("computer_id").value_or("");
  out.epoch = r.I64("epoch").value_or(0);
  out.at = r.String("at").value_or("");
  out.by = r.String("by").value_or("");
}

void FillBindOffer(json::ObjectReader& r, BindOffer& out) {
  out.origin = r.String("origin").value_or("");
  out.computer_id = r.String("computer_id").value_or("");
}

void FillLinkedOwner(json::ObjectReader& r, LinkedOwner& out) {
  out.origin = r.String("origin").value_or("");
  out.computer_id = r.String("computer_id").value_or("");
  out.owner_id = r.String("owner_id").value_or("");
}

// ---- Temporary files --------------------------------------------------------

bool NameEndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Temporary files of the state file: "<name>.<anything>.tmp", which every
// copy of the app that renames its own temporary file leaves behind when it
// dies mid-write, and ".<name>.tmp-<suffix>", the temporary that
// AtomicReplace writes beside its target.
bool IsTempOf(std::string_view entry, std::string_view name) {
  const std::string dotted = std::string(name) + ".";
  if (entry.size() >= dotted.size() + 4 && entry.starts_with(dotted) &&
      NameEndsWith(entry, ".tmp")) {
    return true;
  }
  const std::string hidden = "." + std::string(name) + ".tmp-";
  return entry.size() > hidden.size() && entry.starts_with(hidden);
}

}  // namespace

// ---- Encoding ---------------------------------------------------------------

std::string EncodeLocalState(const LocalState& state) {
  Value o = Value::object();
  o["v"] = state.version;
  if (state.enrollment) o["enrollment"] = RecordJSON(*state.enrollment);
  json::PutListIfNotEmpty(o, "pending", state.pending, PendingJSON);
  if (state.owner_change) o["owner_change"] = OwnerChangeJSON(*state.owner_change);
  if (state.bind_offer) o["bind_offer"] = BindOfferJSON(*state.bind_offer);
  if (state.linked_owner) o["linked_owner"] = LinkedOwnerJSON(*state.linked_owner);
  json::PutIfTrue(o, "linked_owner_checked", state.linked_owner_checked);
  return json::Write(o);
}

Result<std::string> EncodeLocalStateForFile(const LocalState& state) {
  std::string text = EncodeLocalState(state);
  if (text.size() > kMaxStateFileBytes) {
    return Fail(
        Errorf("%w: %d bytes, at most %d", ErrStateTooLarge(), text.size(), kMaxStateFileBytes));
  }
  return text;
}

std::optional<LocalState> DecodeLocalState(std::string_view text) {
  auto parsed = json::Parse(text, kMaxStateFileBytes);
  if (!parsed) return std::nullopt;
  const Value& root = *parsed;
  // Go's decoder reads "null" into a struct without complaint; the version
  // check below then refuses it like any other content without "v".
  json::ObjectReader r(root);
  Decoder d;
  LocalState out;
  out.version = r.I64("v").value_or(0);
  out.enrollment = d.Object<Record>(r, "enrollment", FillRecord);
  if (const Value* list = r.Raw("pending")) {
    if (!list->is_array()) return std::nullopt;
    for (const Value& element : *list) {
      json::ObjectReader er(element);
      PendingUnenroll p;
      FillPending(er, p);
      d.Note(er);
      out.pending.push_back(std::move(p));
    }
  }
  out.owner_change = d.Object<OwnerChange>(r, "owner_change", FillOwnerChange);
  out.bind_offer = d.Object<BindOffer>(r, "bind_offer", FillBindOffer);
  out.linked_owner = d.Object<LinkedOwner>(r, "linked_owner", FillLinkedOwner);
  out.linked_owner_checked = r.Bool("linked_owner_checked").value_or(false);
  d.Note(r);
  if (!d.ok() || out.version != 1) return std::nullopt;
  return out;
}

PendingUnenroll NewPendingUnenroll(const hostkey::Unenroll& statement,
                                   const hostkey::Signed& signed_result) {
  return PendingUnenroll{
      .origin = statement.origin,
      .computer_id = statement.computer_id,
      .alg = signed_result.alg,
      .public_key = Base64StdEncode(signed_result.public_key),
      .ts = statement.ts,
      .nonce = statement.nonce,
      .signature = Base64StdEncode(signed_result.signature),
  };
}

// ---- StateFile --------------------------------------------------------------

// The open lock file, locked unless the file system has no advisory locks.
// Unlocks and closes when destroyed.
class StateFile::FileLock {
 public:
  FileLock(UniqueFd fd, bool locked) : fd_(std::move(fd)), locked_(locked) {}
  FileLock(FileLock&& other) noexcept : fd_(std::move(other.fd_)), locked_(other.locked_) {
    other.locked_ = false;
  }
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (locked_ && fd_) ::flock(fd_.get(), LOCK_UN);
  }

 private:
  UniqueFd fd_;
  bool locked_;
};

StateFile::StateFile(fs::path path) : StateFile(std::move(path), Options{}) {}

StateFile::StateFile(fs::path path, Options options)
    : path_(std::move(path)),
      clock_(options.clock != nullptr ? *options.clock : RealClock()),
      try_lock_(options.try_lock ? std::move(options.try_lock) : TryLock(&FlockTry)) {}

fs::path StateFile::LockPath() const {
  fs::path p = path_;
  p += ".lock";
  return p;
}

Result<StateFile::FileLock> StateFile::LockFile(bool create) {
  const fs::path lock_path = LockPath();
  UniqueFd fd;
  if (create) {
    if (auto ok = EnsurePrivateDir(path_.parent_path()); !ok) return Fail(ok.error());
    fd.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  } else {
    fd.reset(::open(lock_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd) return Fail(FilesError("open", lock_path, errno));

  const Clock::MonoTime deadline = clock_.Monotonic() + kStateLockWait;
  while (true) {
    const int err = try_lock_(fd.get());
    if (err == 0) return FileLock(std::move(fd), true);
    if (err == EWOULDBLOCK || err == EAGAIN) {
      if (clock_.Monotonic() >= deadline) return Fail(ErrStateLocked());
      clock_.SleepFor(kStateLockRetry);
      continue;
    }
    if (err == ENOTSUP || err == EOPNOTSUPP || err == ENOLCK) {
      if (!no_lock_logged_) {
        no_lock_logged_ = true;
        log::Printf("[ENROLL] the local state file has no cross-process lock here: %v",
                    ErrnoError("flock " + lock_path.native(), err));
      }
      return FileLock(std::move(fd), false);
    }
    return Fail(ErrnoError("enroll: lock " + lock_path.native(), err));
  }
}

LocalState StateFile::LoadLocked() const {
  // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; only
  // a regular file is read.
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return LocalState{};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return LocalState{};
  auto text = ReadAll(fd.get(), kMaxStateFileBytes);
  if (!text) return LocalState{};
  return DecodeLocalState(*text).value_or(LocalState{});
}

void StateFile::RemoveStaleTempLocked() const {
  const fs::path dir = path_.parent_path();
  const std::string name = path_.filename().native();
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  DIR* listing = ::fdopendir(::dup(dir_fd.get()));
  if (listing == nullptr) return;
  const auto now = clock_.Now();
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name = entry->d_name;
    if (!IsTempOf(entry_name, name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - mtime > kStaleTempAge) stale.emplace_back(entry_name);
  }
  ::closedir(listing);
  for (const std::string& entry_name : stale) ::unlinkat(dir_fd.get(), entry_name.c_str(), 0);
}

LocalState StateFile::Load() {
  std::lock_guard lock(mu_);
  // Without the lock (none yet, or held elsewhere too long) the read is still
  // whole: writers only ever rename a finished file into place.
  auto file_lock = LockFile(false);
  return LoadLocked();
}

Result<std::optional<fs::path>> StateFile::KeepAsideUnreadable() {
  std::lock_guard lock(mu_);
  auto file_lock = LockFile(false);
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::optional<fs::path>();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    return std::optional<fs::path>();
  }
  auto text = ReadAll(fd.get(), kMaxStateFileBytes);
  if (text && DecodeLocalState(*text)) return std::optional<fs::path>();
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  // Never over an earlier copy kept aside in the same second.
  for (int n = 0; n < 100; ++n) {
    fs::path aside = path_;
    aside += ".unreadable-" + std::to_string(secs) + (n == 0 ? "" : "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return std::optional<fs::path>(aside);
    }
    if (errno != EEXIST) return Fail(FilesError("rename", path_, errno));
  }
  return Fail(FilesError("rename", path_, EEXIST));
}

Result<void> StateFile::Update(const StateChange& change) {
  std::lock_guard lock(mu_);
  auto file_lock = LockFile(true);
  if (!file_lock) return Fail(file_lock.error());
  RemoveStaleTempLocked();
  LocalState state = LoadLocked();
  const std::size_t pending_before = state.pending.size();
  change(state);
  state.version = 1;
  if (state.pending.size() > kMaxPendingUnenrolls && state.pending.size() > pending_before) {
    return Fail(ErrRemovalQueueFull());
  }
  // Written, a longer file would read back as empty and take every queued
  // removal with it; the file on disk stays as it is instead.
  auto text = EncodeLocalStateForFile(state);
  if (!text) return Fail(text.error());
  return AtomicReplace(path_, *text, 0600);
}

Result<std::shared_ptr<StateFile>> DefaultStateFile(const EnvLookup& env) {
  auto config = UserConfigDir(env);
  if (!config) return Fail(config.error());
  return std::make_shared<StateFile>(*config / kAppFolderName / kStateFileName);
}

Result<std::shared_ptr<StateFile>> DefaultStateFile() { return DefaultStateFile(ProcessEnv()); }

}  // namespace qv::enroll
