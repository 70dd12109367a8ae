#include "session_input.h"

#include <time.h>

#include <cstdint>

#include "core/clock.h"
#include "core/log.h"
#include "platform/capture/x11_display_list.h"
#include "platform/input/x11_event_poster.h"
#include "services/input/native_input.h"
#include "services/input/posting_controller.h"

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

struct SessionInput::Parts {
  std::unique_ptr<platform::EventPoster> poster;
  std::unique_ptr<platform::X11DisplayList> displays;
  std::unique_ptr<input::NativeInput> native;
};

SessionInput::SessionInput(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

SessionInput::~SessionInput() {
  // The peer has closed the controller; the shared part goes last.
  controller_.reset();
}

Result<std::unique_ptr<SessionInput>> SessionInput::Open(const std::string& display, bool timing) {
  auto parts = std::make_unique<Parts>();
  auto poster = platform::OpenX11EventPoster({.display_name = display});
  if (!poster) return Fail(poster.error());
  parts->poster = std::move(*poster);
  parts->displays = std::make_unique<platform::X11DisplayList>(display);
  parts->native =
      std::make_unique<input::NativeInput>(*parts->poster, *parts->displays, RealClock());
  auto controller = input::NewController(*parts->native);
  if (!controller) return Fail(controller.error());
  // Input is bound to the primary monitor, as the session binds it to the
  // monitor it streams.
  for (const auto& m : parts->native->Monitors()) {
    if (m.primary || parts->native->Monitors().size() == 1) {
      if (auto ok = (*controller)->SetActiveMonitor(m.display_id); !ok) return Fail(ok.error());
      break;
    }
  }
  std::unique_ptr<SessionInput> in(new SessionInput(std::move(parts)));
  if (timing) {
    in->controller_ = std::make_shared<TimingController>(std::move(*controller));
  } else {
    in->controller_ = std::move(*controller);
  }
  return in;
}

}  // namespace qv::e2e
