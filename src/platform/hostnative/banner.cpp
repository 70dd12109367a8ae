#include "platform/hostnative/banner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace qv::platform {

namespace {

constexpr int kBannerMaxWidth = 520;
constexpr int kBannerMaxHeight = 40;

constexpr std::array<std::string_view, 7> kSystemOverlayPaths = {
    "/System/Library/PrivateFrameworks/SkyLight.framework/Resources/WindowServer",
    "/System/Library/PrivateFrameworks/SkyLight.framework/Versions/A/Resources/WindowServer",
    "/System/Library/CoreServices/Dock.app/Contents/MacOS/Dock",
    "/System/Library/CoreServices/SystemUIServer.app/Contents/MacOS/SystemUIServer",
    "/System/Library/CoreServices/Spotlight.app/Contents/MacOS/Spotlight",
    "/System/Library/CoreServices/ControlCenter.app/Contents/MacOS/ControlCenter",
    "/System/Library/CoreServices/NotificationCenter.app/Contents/MacOS/NotificationCenter",
};

}  // namespace

BannerRect BannerFrameFor(const BannerRect& workarea) {
  const int width = std::max(0, std::min(workarea.width, kBannerMaxWidth));
  const int height = std::max(0, std::min(workarea.height, kBannerMaxHeight));
  const double x = std::floor(workarea.x + (workarea.width - width) / 2.0);
  return {.x = static_cast<int>(x), .y = workarea.y, .width = width, .height = height};
}

bool BannerRectContains(const BannerRect& outer, const BannerRect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

bool BannerRectsOverlap(const BannerRect& a, const BannerRect& b) {
  const int left = std::max(a.x, b.x);
  const int right = std::min(a.x + a.width, b.x + b.width);
  const int top = std::max(a.y, b.y);
  const int bottom = std::min(a.y + a.height, b.y + b.height);
  return right > left && bottom > top;
}

bool SystemOverlayPath(std::string_view path) {
  return std::ranges::find(kSystemOverlayPaths, path) != kSystemOverlayPaths.end();
}

// Everything but the handler slots is touched on the main loop only.
struct BannerOverlay::State {
  std::unique_ptr<BannerSurface> surface;
  std::string text;
  std::string button;
  // Absent while no banner is shown.
  std::optional<std::vector<BannerSurface::Handle>> windows;
  std::vector<BannerRect> frames;  // where the windows were last placed

  std::mutex mu;
  BannerHandlers handlers;  // guarded by mu

  std::vector<BannerRect> CurrentFrames() {
    std::vector<BannerRect> frames;
    for (const BannerRect& area : surface->Workareas()) frames.push_back(BannerFrameFor(area));
    return frames;
  }

  std::vector<std::uint32_t> Numbers() {
    std::vector<std::uint32_t> numbers;
    if (!windows) return numbers;
    for (BannerSurface::Handle window : *windows) {
      const std::uint32_t number = surface->WindowNumber(window);
      if (number > 0) numbers.push_back(number);
    }
    return numbers;
  }

  void ReportWindows() {
    std::vector<std::uint32_t> numbers = Numbers();
    if (numbers.size() > kBannerWindowsReportLimit) numbers.resize(kBannerWindowsReportLimit);
    std::function<void(std::vector<std::uint32_t>)> handler;
    {
      std::lock_guard lock(mu);
      handler = handlers.windows;
    }
    if (handler) handler(std::move(numbers));
  }

  void Clicked() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mu);
      handler = handlers.clicked;
    }
    // Off the main loop: whatever the handler does must not stall the windows.
    if (handler) std::thread(std::move(handler)).detach();
  }

  void CloseAll() {
    if (windows) {
      for (BannerSurface::Handle window : *windows) surface->Close(window);
    }
    windows.reset();
    frames.clear();
    ReportWindows();
  }

  void Synchronise(const std::vector<BannerRect>& to) {
    if (!windows) windows.emplace();
    std::vector<BannerSurface::Handle>& open = *windows;
    while (open.size() > to.size()) {
      surface->Close(open.back());
      open.pop_back();
    }
    for (std::size_t i = 0; i < open.size(); ++i) surface->Place(open[i], to[i]);
    for (std::size_t i = open.size(); i < to.size(); ++i) {
      const BannerSurface::Handle window = surface->Open(text, button, [this] { Clicked(); });
      surface->Place(window, to[i]);
      open.push_back(window);
    }
    frames = to;
    ReportWindows();
  }

  void Show(std::string new_text, std::string new_button) {
    CloseAll();
    text = std::move(new_text);
    button = std::move(new_button);
    windows.emplace();
    Synchronise(CurrentFrames());
  }

  int Check(bool raise) {
    if (!windows) return 0;
    const std::vector<BannerRect> areas = surface->Workareas();
    std::vector<BannerRect> now;
    for (const BannerRect& area : areas) now.push_back(BannerFrameFor(area));
    bool intact = !now.empty() && now == frames && windows->size() == now.size();
    const std::vector<std::uint32_t> ours = Numbers();
    for (std::size_t i = 0; intact && i < windows->size(); ++i) {
      const BannerSurface::Handle window = (*windows)[i];
      intact = surface->WindowNumber(window) > 0 &&
               std::ranges::any_of(
                   areas, [&](const BannerRect& a) { return BannerRectContains(a, now[i]); }) &&
               surface->Seen(window, now[i], ours);
    }
    if (intact) {
      if (raise) {
        for (std::size_t i = 0; i < windows->size(); ++i) surface->Place((*windows)[i], now[i]);
      }
      return 1;
    }
    Synchronise(now);
    return 0;
  }
};

BannerOverlay::BannerOverlay(std::unique_ptr<BannerSurface> surface, Post post)
    : state_(std::make_shared<State>()), post_(std::move(post)) {
  state_->surface = std::move(surface);
}

BannerOverlay::~BannerOverlay() {
  // The state dies with this task, on the main loop, where its windows live.
  post_([state = std::move(state_)] {
    if (state->windows) {
      for (BannerSurface::Handle window : *state->windows) state->surface->Close(window);
    }
  });
}

void BannerOverlay::SetHandlers(BannerHandlers handlers) {
  std::lock_guard lock(state_->mu);
  state_->handlers = std::move(handlers);
}

void BannerOverlay::BannerShow(std::string_view text, std::string_view button) {
  post_([state = state_, text = std::string(text), button = std::string(button)]() mutable {
    state->Show(std::move(text), std::move(button));
  });
}

void BannerOverlay::BannerHide() {
  post_([state = state_] { state->CloseAll(); });
}

int BannerOverlay::BannerCheck(bool raise, std::chrono::milliseconds limit) {
  auto answer = std::make_shared<std::promise<int>>();
  std::future<int> result = answer->get_future();
  post_([state = state_, raise, answer] { answer->set_value(state->Check(raise)); });
  if (result.wait_for(limit) != std::future_status::ready) return 0;
  return result.get();
}

int BannerOverlay::DisplayCount(std::chrono::milliseconds limit) {
  auto answer = std::make_shared<std::promise<int>>();
  std::future<int> result = answer->get_future();
  post_([state = state_, answer] {
    answer->set_value(static_cast<int>(state->surface->Workareas().size()));
  });
  if (result.wait_for(limit) != std::future_status::ready) return 0;
  return result.get();
}

}  // namespace qv::platform
