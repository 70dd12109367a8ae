// A Controller that records each call as a line ("key_down a KeyA 0",
// "mouse_up 2", "move 10 20") and fails the calls a test asks it to. For
// the tests of the gate, of text typing and of the peer session.
// Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/input/controller.h"

namespace qv::input {

class RecordingController final : public Controller,
                                  public RelativeMover,
                                  public TextTyper,
                                  public ModifierReleaser {
 public:
  struct Offers {
    bool relative = true;
    bool text = true;
    bool modifiers = true;
  };
  RecordingController() : offers_{true, true, true} {}
  explicit RecordingController(Offers offers) : offers_(offers) {}

  // Calls named `op` ("key_down", "key_up", "mouse_down", "mouse_up",
  // "move", "scroll", "move_relative", "type", "release_modifiers") fail
  // with `err`, the next `times` of them (-1: until cleared).
  void FailNext(const std::string& op, Error err, int times = -1);
  void ClearFailures();

  // Called with each call's line as it is made (outside the lock).
  void SetHook(std::function<void(const std::string&)> hook);

  std::vector<std::string> Calls() const;
  std::vector<std::string> Take();
  bool closed() const;

  // Controller:
  bool ActiveMonitorRemoved() override { return false; }
  Result<void> Close() override;
  ScreenInfo GetScreenInfo() override { return {1920, 1080, 1.0}; }
  Result<void> KeyDown(std::string_view key, std::string_view code, int modifiers) override;
  Result<void> KeyUp(std::string_view key, std::string_view code, int modifiers) override;
  bool MonitorsChanged() override { return false; }
  Result<void> MouseDown(int button) override;
  Result<void> MouseUp(int button) override;
  Result<void> MoveTo(int x, int y) override;
  Result<void> Scroll(int dx, int dy) override;
  Result<void> SetActiveMonitor(std::uint32_t display_id) override;
  RelativeMover* AsRelativeMover() override { return offers_.relative ? this : nullptr; }
  TextTyper* AsTextTyper() override { return offers_.text ? this : nullptr; }
  ModifierReleaser* AsModifierReleaser() override { return offers_.modifiers ? this : nullptr; }

  // RelativeMover:
  Result<void> MoveRelative(int dx, int dy) override;
  // TextTyper:
  Result<void> TypeText(std::string_view text) override;
  // ModifierReleaser:
  Result<void> ReleaseModifiers() override;

 private:
  Result<void> Record(const std::string& op, std::string line);

  const Offers offers_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, std::pair<Error, int>> failures_;
  bool closed_ = false;
  std::function<void(const std::string&)> hook_;
};

}  // namespace qv::input
