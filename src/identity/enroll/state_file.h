// The local enrollment state file: what this user's copies of the app know
// about the computer's enrollment, and the signed removals that still have to
// reach the service.
//
// The content is one JSON object in "computer.v1.json" in the "Zelmiranth"
// folder of the user's configuration folder. Every copy of the app that the
// user starts reads and writes the same file, so access is serialised twice:
// by the StateFile's own mutex within the process and by an advisory
// exclusive flock on the sibling "computer.v1.json.lock" across processes.
// Writers replace the file whole (temporary file, fsync, rename, fsync of the
// folder), so a reader sees the old content or the new, never a torn file,
// and a crash cannot leave an empty file that would drop queued removals.
//
// The host controller is the only user: it keeps one StateFile for the life
// of the process. Load and Update may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/folders.h"

namespace qv::hostkey {
struct Signed;
struct Unenroll;
}  // namespace qv::hostkey

namespace qv::enroll {

inline constexpr std::string_view kStateFileName = "computer.v1.json";
// A longer file reads as empty, so Update never writes one.
inline constexpr std::size_t kMaxStateFileBytes = 65536;
// An Update that would queue more removals than this is refused.
inline constexpr std::size_t kMaxPendingUnenrolls = 16;
// How long Load and Update wait for another process's lock.
inline constexpr std::chrono::seconds kStateLockWait{5};
inline constexpr std::chrono::milliseconds kStateLockRetry{10};
// Temporary files older than this are swept by the next Update.
inline constexpr std::chrono::seconds kStaleTempAge{60};

// The enrollment as the service last reported it. JSON "enrollment".
struct Record {
  std::string origin;            // "origin": statement origin of the service
  std::string kfp;               // "kfp": host key fingerprint proved at the time
  std::string computer_id;       // "computer_id"
  std::string owner_label;       // "owner_label"
  std::string owner_kind;        // "owner_kind": "user" marks a personal account
  std::string owner_id;          // "owner_id", omitted when empty
  std::string firm_label;        // "firm_label", omitted when empty
  std::int64_t owner_epoch = 0;  // "owner_epoch", omitted when 0
  bool operator==(const Record&) const = default;
};

// A signed removal waiting for delivery; it carries the removed key's public
// key and signature, so it stays valid after the key is replaced.
struct PendingUnenroll {
  std::string origin;       // "origin": delivered only to a server of this origin
  std::string computer_id;  // "computer_id"
  std::string alg;          // "alg"
  std::string public_key;   // "public_key", standard base64 with padding
  std::int64_t ts = 0;      // "ts", Unix seconds
  std::string nonce;        // "nonce"
  std::string signature;    // "sig", standard base64 with padding
  bool operator==(const PendingUnenroll&) const = default;
};

struct OwnerChange {
  std::string origin;       // "origin"
  std::string computer_id;  // "computer_id"
  std::int64_t epoch = 0;   // "epoch", omitted when 0
  std::string at;           // "at"
  std::string by;           // "by", omitted when empty
  bool operator==(const OwnerChange&) const = default;
};

struct BindOffer {
  std::string origin;       // "origin"
  std::string computer_id;  // "computer_id", omitted when empty
  bool operator==(const BindOffer&) const = default;
};

// The personal account this computer was linked to by an enrollment here.
struct LinkedOwner {
  std::string origin;       // "origin"
  std::string computer_id;  // "computer_id"
  std::string owner_id;     // "owner_id"
  bool operator==(const LinkedOwner&) const = default;
};

// The file's content. Absent records and an empty list are left out of the
// JSON; "v" is always written.
struct LocalState {
  std::int64_t version = 1;                 // "v"; any other value reads as empty
  std::optional<Record> enrollment;         // "enrollment"
  std::vector<PendingUnenroll> pending;     // "pending", oldest first
  std::optional<OwnerChange> owner_change;  // "owner_change"
  std::optional<BindOffer> bind_offer;      // "bind_offer"
  std::optional<LinkedOwner> linked_owner;  // "linked_owner"
  bool linked_owner_checked = false;        // "linked_owner_checked", omitted when false
  bool operator==(const LocalState&) const = default;
};

// Compact JSON, keys in declaration order.
std::string EncodeLocalState(const LocalState& state);
// The decoded content, or nullopt when the text is not a LocalState object
// (not JSON, a field of the wrong type, or "v" other than 1). Unknown keys
// are ignored.
std::optional<LocalState> DecodeLocalState(std::string_view text);
// The bytes Update writes for `state`: EncodeLocalState's, or
// ErrStateTooLarge (wrapped with the size) when they are more than
// kMaxStateFileBytes. The writer escapes "<", ">" and "&" as six bytes each
// and spells out every field of a list entry, so content the reader took can
// come back longer than the reader would take again.
Result<std::string> EncodeLocalStateForFile(const LocalState& state);

// Joins a signed removal statement and its signer's answer into the record to
// queue. The key and signature become standard base64; the signer's
// fingerprint and nonce are not kept.
PendingUnenroll NewPendingUnenroll(const hostkey::Unenroll& statement,
                                   const hostkey::Signed& signed_result);

// Edits the content in place. Runs with both locks held: it must be short
// and must not call Load or Update of the same file.
using StateChange = std::function<void(LocalState& state)>;

class StateFile {
 public:
  // Tries an exclusive, non-blocking advisory lock on the open lock file:
  // 0 when locked, else the errno value. The default is flock(LOCK_EX |
  // LOCK_NB).
  using TryLock = std::function<int(int fd)>;

  struct Options {
    Clock* clock = nullptr;  // absent: RealClock(); paces the lock wait, dates the sweep
    TryLock try_lock;        // absent: flock
  };

  explicit StateFile(std::filesystem::path path);
  StateFile(std::filesystem::path path, Options options);
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path LockPath() const;

  // The current content. Never fails: a missing, unreadable, oversized,
  // undecodable or other-version file reads as the empty state (version 1).
  // Waits up to 5 seconds for another process's lock and then reads anyway;
  // creates nothing.
  LocalState Load();

  // A locked read-modify-write: `change` sees the content on disk now and
  // edits it; the result, with "v" set to 1, replaces the file. Creates the
  // folder (0700) and the lock file (0600) when missing and sweeps stale
  // temporary files. The error says why nothing was written:
  // ErrStateLocked after 5 seconds of another process's lock,
  // ErrRemovalQueueFull when the change grows the removal queue past 16,
  // ErrStateTooLarge when the result would be too long for Load to read back,
  // or the platform's error; the previous file then stays intact.
  Result<void> Update(const StateChange& change);

  // Moves a file that Load would read as empty although it holds something
  // (not a LocalState, oversized, another version) to the side as
  // "<name>.unreadable-<unix seconds>", so that the next Update does not
  // overwrite what it held; answers the new path, or nullopt when the file is
  // missing, empty, not a regular file or readable. Takes the same locks as
  // Load.
  Result<std::optional<std::filesystem::path>> KeepAsideUnreadable();

 private:
  class FileLock;
  Result<FileLock> LockFile(bool create);
  LocalState LoadLocked() const;
  void RemoveStaleTempLocked() const;

  const std::filesystem::path path_;
  Clock& clock_;
  const TryLock try_lock_;
  std::mutex mu_;                // serialises Load and Update within the process
  bool no_lock_logged_ = false;  // guarded by mu_
};

// The state file of this user: "computer.v1.json" in the "Zelmiranth" folder
// of the user's configuration folder. Only names the file; nothing is
// created. Fails when no configuration folder can be named (no home folder).
Result<std::shared_ptr<StateFile>> DefaultStateFile(const EnvLookup& env);
Result<std::shared_ptr<StateFile>> DefaultStateFile();

}  // namespace qv::enroll
