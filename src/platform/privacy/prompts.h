// The permission prompts: when the user presses a permission row's button,
// whether to show the system's own prompt, open the settings pane, or do
// nothing. The system prompt is shown at most once per kind: a store
// remembers that it was, so later presses open the settings pane instead.
//
// The stores serialise their operations with their own mutex and may be used
// from any thread; the decision holds no lock while it calls the backend.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::platform {

inline constexpr std::string_view kPermissionScreen = "screen";
inline constexpr std::string_view kPermissionAccessibility = "accessibility";

// "unknown privacy permission kind": a kind other than the two above.
const Error& ErrUnknownPermissionKind();

bool KnownPermissionKind(std::string_view kind);

// Remembers, per permission kind, that the system prompt was already shown.
class PromptStore {
 public:
  virtual ~PromptStore() = default;
  virtual bool Prompted(std::string_view kind) = 0;
  virtual Result<void> MarkPrompted(std::string_view kind) = 0;
};

// Nothing survives the process.
class MemoryPromptStore final : public PromptStore {
 public:
  bool Prompted(std::string_view kind) override;
  Result<void> MarkPrompted(std::string_view kind) override;

 private:
  std::mutex mu_;
  std::map<std::string, bool, std::less<>> prompted_;  // guarded by mu_
};

// The prompt file, read once on first use ({"prompted":{"screen":true}}).
// A file that exists but cannot be read or is not of that form makes every
// kind count as prompted and is never overwritten, so a damaged file can
// never make the system prompt appear twice. Changes are written whole
// (0600, atomic replace; the folder made 0700 when missing); a write that
// fails is still remembered for the rest of the process.
class FilePromptStore final : public PromptStore {
 public:
  explicit FilePromptStore(std::filesystem::path path) : path_(std::move(path)) {}

  bool Prompted(std::string_view kind) override;
  Result<void> MarkPrompted(std::string_view kind) override;

 private:
  void RefreshLocked();

  std::mutex mu_;
  const std::filesystem::path path_;
  std::map<std::string, bool, std::less<>> prompted_;  // guarded by mu_
  bool fail_safe_ = false;                             // guarded by mu_
  bool loaded_ = false;                                // guarded by mu_
};

// "permission-prompts.json" in the program's folder of `config_dir` (the
// user's configuration folder).
std::filesystem::path PromptFilePath(const std::filesystem::path& config_dir);

// The process-wide store, made on first use: the prompt file when the user's
// configuration folder is known, otherwise a memory store.
PromptStore& DefaultPromptStore();

// Where the system prompt and the settings pane of a kind are reached.
class PaneBackend {
 public:
  virtual ~PaneBackend() = default;
  virtual Result<void> OpenSettings(const std::string& kind) = 0;
  virtual Result<void> RequestPermission(const std::string& kind) = 0;
};

// The grants the decision reads.
struct PromptGrants {
  bool screen_recording = false;
  bool accessibility = false;
  bool screen_recording_needs_relaunch = false;
  bool screen_recording_relaunch_suggested = false;
};

// The decision for one press: answers whether a settings pane was opened.
// Unknown kinds fail with ErrUnknownPermissionKind and touch nothing.
// `store` may be null (nothing remembered). A request marks the kind
// prompted first (a store error is ignored) and answers the backend's error;
// a screen-recording press while a relaunch is pending does nothing, since
// the window offers the relaunch instead.
Result<bool> OpenPermissionPaneWith(PaneBackend& backend, PromptStore* store,
                                    const std::string& kind, bool relaunch,
                                    const PromptGrants& grants);

}  // namespace qv::platform
