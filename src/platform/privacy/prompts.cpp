#include "platform/privacy/prompts.h"

#include <fcntl.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/folders.h"
#include "core/json.h"

namespace qv::platform {

namespace {

// The file holds two short keys; anything near this size is not ours.
constexpr std::size_t kMaxPromptFileBytes = 64 * 1024;

enum class Step { kNothing, kOpenSettings, kRequest };

Step ChooseStep(std::string_view kind, bool prompted, bool relaunch, const PromptGrants& grants) {
  if (kind == kPermissionScreen) {
    if (grants.screen_recording) return Step::kNothing;
    if (relaunch || grants.screen_recording_needs_relaunch ||
        grants.screen_recording_relaunch_suggested) {
      return Step::kNothing;
    }
  } else if (grants.accessibility) {
    return Step::kNothing;
  }
  return prompted ? Step::kOpenSettings : Step::kRequest;
}

// The prompted kinds of a prompt file, or nullopt when the text is not of the
// file's form. Kinds mapped to false are dropped; unknown keys are ignored.
std::optional<std::map<std::string, bool, std::less<>>> ParsePromptFile(std::string_view text) {
  auto doc = json::Parse(text, kMaxPromptFileBytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::map<std::string, bool, std::less<>> out;
  auto it = doc->find("prompted");
  if (it == doc->end() || it->is_null()) return out;
  if (!it->is_object()) return std::nullopt;
  for (const auto& [kind, value] : it->items()) {
    if (!value.is_boolean()) return std::nullopt;
    if (value.get<bool>()) out[kind] = true;
  }
  return out;
}

}  // namespace

const Error& ErrUnknownPermissionKind() {
  static const Error err = Error::New("unknown privacy permission kind");
  return err;
}

bool KnownPermissionKind(std::string_view kind) {
  return kind == kPermissionScreen || kind == kPermissionAccessibility;
}

bool MemoryPromptStore::Prompted(std::string_view kind) {
  std::lock_guard lock(mu_);
  auto it = prompted_.find(kind);
  return it != prompted_.end() && it->second;
}

Result<void> MemoryPromptStore::MarkPrompted(std::string_view kind) {
  std::lock_guard lock(mu_);
  prompted_[std::string(kind)] = true;
  return {};
}

void FilePromptStore::RefreshLocked() {
  if (loaded_) return;
  loaded_ = true;
  prompted_.clear();
  auto fd = OpenNoFollow(path_, O_RDONLY);
  if (!fd) {
    const SysError* sys = As<SysError>(fd.error());
    if (sys == nullptr || sys->code != ENOENT) fail_safe_ = true;
    return;
  }
  auto text = ReadAll(fd->get(), kMaxPromptFileBytes);
  if (!text) {
    fail_safe_ = true;
    return;
  }
  auto parsed = ParsePromptFile(*text);
  if (!parsed) {
    fail_safe_ = true;
    return;
  }
  prompted_ = std::move(*parsed);
}

bool FilePromptStore::Prompted(std::string_view kind) {
  std::lock_guard lock(mu_);
  RefreshLocked();
  if (fail_safe_) return true;
  auto it = prompted_.find(kind);
  return it != prompted_.end() && it->second;
}

Result<void> FilePromptStore::MarkPrompted(std::string_view kind) {
  std::lock_guard lock(mu_);
  RefreshLocked();
  prompted_[std::string(kind)] = true;
  if (fail_safe_) return {};
  json::Value kinds = json::Value::object();
  for (const auto& [k, on] : prompted_) kinds[k] = on;  // the map is sorted, as Go writes maps
  json::Value doc = json::Value::object();
  doc["prompted"] = std::move(kinds);
  if (auto made = EnsurePrivateDir(path_.parent_path()); !made) return made;
  return AtomicReplace(path_, json::Write(doc), 0600);
}

std::filesystem::path PromptFilePath(const std::filesystem::path& config_dir) {
  return config_dir / kAppFolderName / "permission-prompts.json";
}

PromptStore& DefaultPromptStore() {
  static PromptStore* const store = []() -> PromptStore* {
    auto config = UserConfigDir();
    if (config && !config->empty()) return new FilePromptStore(PromptFilePath(*config));
    return new MemoryPromptStore();
  }();
  return *store;
}

Result<bool> OpenPermissionPaneWith(PaneBackend& backend, PromptStore* store,
                                    const std::string& kind, bool relaunch,
                                    const PromptGrants& grants) {
  if (!KnownPermissionKind(kind)) return Fail(ErrUnknownPermissionKind());
  const bool prompted = store != nullptr && store->Prompted(kind);
  switch (ChooseStep(kind, prompted, relaunch, grants)) {
    case Step::kNothing:
      return false;
    case Step::kOpenSettings:
      if (auto opened = backend.OpenSettings(kind); !opened) return Fail(opened.error());
      return true;
    case Step::kRequest:
      // A failed write still leaves the kind remembered in memory; the prompt
      // is shown either way.
      if (store != nullptr) (void)store->MarkPrompted(kind);
      if (auto asked = backend.RequestPermission(kind); !asked) return Fail(asked.error());
      return false;
  }
  return false;
}

}  // namespace qv::platform
