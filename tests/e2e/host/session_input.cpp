#include "session_input.h"

#include <time.h>

#include <cstdint>

#include "core/log.h"
#include "host_kit.h"

namespace qv::e2e {
namespace {

std::int64_t WallMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Notes when each absolute move reached the controller; everything else
// passes straight through.
class TimingController final : public input::Controller {
 public:
  explicit TimingController(std::unique_ptr<input::Controller> inner) : inner_(std::move(inner)) {}

  bool ActiveMonitorRemoved() override { return inner_->ActiveMonitorRemoved(); }
  Result<void> Close() override { return inner_->Close(); }
  input::ScreenInfo GetScreenInfo() override { return inner_->GetScreenInfo(); }
  Result<void> KeyDown(std::string_view key, std::string_view code, int modifiers) override {
    return inner_->KeyDown(key, code, modifiers);
  }
  Result<void> KeyUp(std::string_view key, std::string_view code, int modifiers) override {
    return inner_->KeyUp(key, code, modifiers);
  }
  bool MonitorsChanged() override { return inner_->MonitorsChanged(); }
  Result<void> MouseDown(int button) override { return inner_->MouseDown(button); }
  Result<void> MouseUp(int button) override { return inner_->MouseUp(button); }
  Result<void> MoveTo(int x, int y) override {
    const auto at = WallMicros();
    auto r = inner_->MoveTo(x, y);
    log::Printf("[E2E] input move x=%d y=%d t_us=%d", x, y, at);
    return r;
  }
  Result<void> Scroll(int dx, int dy) override { return inner_->Scroll(dx, dy); }
  Result<void> SetActiveMonitor(std::uint32_t id) override { return inner_->SetActiveMonitor(id); }
  input::RelativeMover* AsRelativeMover() override { return inner_->AsRelativeMover(); }
  input::TextTyper* AsTextTyper() override { return inner_->AsTextTyper(); }
  input::ModifierReleaser* AsModifierReleaser() override { return inner_->AsModifierReleaser(); }

 private:
  std::unique_ptr<input::Controller> inner_;
};

}  // namespace

std::function<std::shared_ptr<input::Controller>(std::unique_ptr<input::Controller>)>
InputTimingFromArgs(int argc, char** argv) {
  if (!HasFlag(argc, argv, "--input-timing")) return nullptr;
  return [](std::unique_ptr<input::Controller> c) -> std::shared_ptr<input::Controller> {
    return std::make_shared<TimingController>(std::move(c));
  };
}

}  // namespace qv::e2e
