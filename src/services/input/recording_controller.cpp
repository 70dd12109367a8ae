#include "services/input/recording_controller.h"

#include "core/format.h"
#include "services/input/key_tables.h"

namespace qv::input {

void RecordingController::FailNext(const std::string& op, Error err, int times) {
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(op, std::pair{std::move(err), times});
}

void RecordingController::ClearFailures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

std::vector<std::string> RecordingController::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> RecordingController::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(calls_, {});
}

bool RecordingController::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void RecordingController::SetHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

Result<void> RecordingController::Record(const std::string& op, std::string line) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) hook(line);
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(line));
  auto it = failures_.find(op);
  if (it == failures_.end()) return {};
  Error err = it->second.first;
  if (it->second.second > 0 && --it->second.second == 0) failures_.erase(it);
  return Fail(err);
}

Result<void> RecordingController::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return {};
}

Result<void> RecordingController::KeyDown(std::string_view key, std::string_view code,
                                          int modifiers) {
  auto r = Record("key_down", Sprintf("key_down %s %s %d", key, code, modifiers));
  if (r && IsIgnoredKey(key)) return Fail(ErrKeyEventIgnored());
  return r;
}

Result<void> RecordingController::KeyUp(std::string_view key, std::string_view code,
                                        int modifiers) {
  auto r = Record("key_up", Sprintf("key_up %s %s %d", key, code, modifiers));
  if (r && IsIgnoredKey(key)) return Fail(ErrKeyEventIgnored());
  return r;
}

Result<void> RecordingController::MouseDown(int button) {
  return Record("mouse_down", Sprintf("mouse_down %d", button));
}
Result<void> RecordingController::MouseUp(int button) {
  return Record("mouse_up", Sprintf("mouse_up %d", button));
}
Result<void> RecordingController::MoveTo(int x, int y) {
  return Record("move", Sprintf("move %d %d", x, y));
}
Result<void> RecordingController::Scroll(int dx, int dy) {
  return Record("scroll", Sprintf("scroll %d %d", dx, dy));
}
Result<void> RecordingController::SetActiveMonitor(std::uint32_t display_id) {
  return Record("set_monitor", Sprintf("set_monitor %d", display_id));
}
Result<void> RecordingController::MoveRelative(int dx, int dy) {
  return Record("move_relative", Sprintf("move_relative %d %d", dx, dy));
}
Result<void> RecordingController::TypeText(std::string_view text) {
  return Record("type", Sprintf("type %s", text));
}
Result<void> RecordingController::ReleaseModifiers() {
  return Record("release_modifiers", "release_modifiers");
}

}  // namespace qv::input
