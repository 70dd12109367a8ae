// A strip across the top of every monitor with a text and one button, kept
// above other windows and tested for being really seen: the notice a user
// cannot miss while someone works on the computer. Nothing in this build
// shows it; the click and window-list handler slots stay empty.
//
// All window work runs on the main loop: Show and Hide return before it
// runs, Check waits for its answer at most the given limit. The window
// system side is a BannerSurface: the GTK 3 / X11 form
// (NewGtkBannerOverlay) or FakeBannerSurface for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// Top-left origin, y downwards, in the desktop's logical pixels.
struct BannerRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const BannerRect&) const = default;
};

// The banner's frame on a monitor whose work area (without panels and
// docks) is `workarea`: at most 520 wide and 40 high, centred at its top.
BannerRect BannerFrameFor(const BannerRect& workarea);

// True when `outer` holds all of `inner`.
bool BannerRectContains(const BannerRect& outer, const BannerRect& inner);

// True when the two overlap in an area of positive width and height.
bool BannerRectsOverlap(const BannerRect& a, const BannerRect& b);

// True for the executables of the system's own overlays (compared exactly),
// whose windows never count as covering the banner. They are another
// platform's paths: no executable here matches.
bool SystemOverlayPath(std::string_view path);

// The most window ids one report carries.
inline constexpr std::size_t kBannerWindowsReportLimit = 64;

// The window system side of the banner. Main loop only.
class BannerSurface {
 public:
  using Handle = std::uint64_t;
  virtual ~BannerSurface() = default;
  // The monitors' work areas, in the system's monitor order; empty without
  // a display.
  virtual std::vector<BannerRect> Workareas() = 0;
  // A new, not yet shown banner window; `clicked` runs on the main loop when
  // its button is pressed.
  virtual Handle Open(std::string_view text, std::string_view button,
                      std::function<void()> clicked) = 0;
  // Kept above, opaque, at `frame`, raised and shown.
  virtual void Place(Handle window, const BannerRect& frame) = 0;
  virtual void Close(Handle window) = 0;
  // The window system's id of the window; 0 while it has none.
  virtual std::uint32_t WindowNumber(Handle window) = 0;
  // Mapped, visible and opaque at exactly `frame`, and no window other than
  // `ours` (every banner window's number) covers any of it.
  virtual bool Seen(Handle window, const BannerRect& frame,
                    std::span<const std::uint32_t> ours) = 0;
};

// Never set by the product: they stand ready for a caller that wants to know.
struct BannerHandlers {
  // Started as a task of its own on each button press.
  std::function<void()> clicked;
  // The banner windows' ids (at most kBannerWindowsReportLimit, in monitor
  // order) after each change, on the main loop; empty when hidden.
  std::function<void(std::vector<std::uint32_t>)> windows;
};

class BannerOverlay {
 public:
  // Runs a task on the main loop: later, or at once when called there.
  using Post = std::function<void(std::function<void()>)>;

  BannerOverlay(std::unique_ptr<BannerSurface> surface, Post post);
  // Closes the windows on the main loop.
  ~BannerOverlay();
  BannerOverlay(const BannerOverlay&) = delete;
  BannerOverlay& operator=(const BannerOverlay&) = delete;

  void SetHandlers(BannerHandlers handlers);

  // Replaces any banner shown with one window per monitor.
  void BannerShow(std::string_view text, std::string_view button);
  void BannerHide();
  // 1 when every window is where it belongs and seen; 0 when no banner is
  // shown, when it is not intact (then the windows are put right, so a later
  // check can answer 1) or when the main loop gives no answer within `limit`
  // (the check still runs later).
  int BannerCheck(bool raise, std::chrono::milliseconds limit);
  // The monitors; 0 without a display or without an answer within `limit`.
  int DisplayCount(std::chrono::milliseconds limit = std::chrono::seconds(1));

  struct State;

 private:
  std::shared_ptr<State> state_;
  Post post_;
};

// The GTK 3 form: windows on the default main context, which the caller's
// GTK main loop runs; coverage is judged on X11 only (elsewhere a check
// answers 0).
std::unique_ptr<BannerOverlay> NewGtkBannerOverlay();

}  // namespace qv::platform
