#include "services/input/posting_controller.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>

#include "core/format.h"
#include "services/input/key_tables.h"

namespace qv::input {
namespace {

Error ContextError(std::string_view context, const Error& cause) {
  return Errorf("%s: %w", context, cause);
}

Error NotReady(std::string_view context) {
  // The peer reports texts with "Accessibility permission is not granted"
  // to the viewer as a lost permission; on X11 that permission is XTEST.
  return Errorf("%s: Accessibility permission is not granted; XTEST injection is unavailable",
                context);
}

unsigned XButton(int button) {
  switch (button) {
    case 1:
      return 2;
    case 2:
      return 3;
    default:
      return 1;  // 0, and any other number, is the left button
  }
}

int Clamp(long long v, long long lo, long long hi) {
  return static_cast<int>(std::clamp(v, lo, hi));
}

class PostingController final : public Controller,
                                public RelativeMover,
                                public TextTyper,
                                public ModifierReleaser {
 public:
  explicit PostingController(NativeInput& native) : native_(native) {}

  void SeedPointer() {
    if (auto at = native_.poster().Pointer()) {
      const auto g = native_.Active();
      mouse_x_ = at->x - g.origin_x;
      mouse_y_ = at->y - g.origin_y;
    }
  }

  // Controller:
  bool ActiveMonitorRemoved() override { return native_.TakeActiveMonitorRemoved(); }
  bool MonitorsChanged() override { return native_.TakeMonitorsChanged(); }

  Result<void> Close() override {
    if (!closed_) {
      closed_ = true;
      native_.StopPolling();
    }
    return {};
  }

  ScreenInfo GetScreenInfo() override {
    const auto g = native_.Active();
    return {g.native_width, g.native_height, g.scale};
  }

  Result<void> KeyDown(std::string_view key, std::string_view code, int modifiers) override {
    return KeyEvent(key, code, modifiers, true);
  }
  Result<void> KeyUp(std::string_view key, std::string_view code, int modifiers) override {
    return KeyEvent(key, code, modifiers, false);
  }

  Result<void> MouseDown(int button) override { return ButtonEvent(button, true, "mouse down"); }
  Result<void> MouseUp(int button) override { return ButtonEvent(button, false, "mouse up"); }

  Result<void> MoveTo(int x, int y) override {
    mouse_x_ = x;
    mouse_y_ = y;
    if (!native_.Ready()) return Fail(NotReady("mouse move"));
    auto [gx, gy] = GlobalPoint(x, y);
    if (auto r = native_.poster().MoveTo(gx, gy); !r)
      return Fail(ContextError("mouse move", r.error()));
    return {};
  }

  Result<void> Scroll(int dx, int dy) override {
    if (!native_.Ready()) return Fail(NotReady("scroll"));
    // Positive dy scrolls the content down (button 5), positive dx right
    // (button 7). A change of direction drops what was left over.
    auto clicks = [](long long& acc, int delta) {
      if ((acc > 0 && delta < 0) || (acc < 0 && delta > 0)) acc = 0;
      acc += delta;
      const long long n = acc / kScrollPixelsPerClick;
      acc -= n * kScrollPixelsPerClick;
      return static_cast<int>(std::clamp<long long>(n, -kMaxScrollClicks, kMaxScrollClicks));
    };
    const int vy = clicks(scroll_acc_y_, dy);
    const int vx = clicks(scroll_acc_x_, dx);
    auto post = [&](int n, unsigned negative, unsigned positive) -> Result<void> {
      const unsigned button = n < 0 ? negative : positive;
      for (int i = 0; i < std::abs(n); ++i) {
        if (auto r = native_.poster().Button(button, true); !r) return r;
        if (auto r = native_.poster().Button(button, false); !r) return r;
      }
      return {};
    };
    if (auto r = post(vy, 4, 5); !r) return Fail(ContextError("scroll", r.error()));
    if (auto r = post(vx, 6, 7); !r) return Fail(ContextError("scroll", r.error()));
    return {};
  }

  Result<void> SetActiveMonitor(std::uint32_t display_id) override {
    if (display_id == 0) return {};
    if (!native_.LoadMonitor(display_id)) {
      return Fail(Errorf("display %d is not available", display_id));
    }
    return {};
  }

  RelativeMover* AsRelativeMover() override { return this; }
  TextTyper* AsTextTyper() override { return this; }
  ModifierReleaser* AsModifierReleaser() override { return this; }

  // RelativeMover:
  Result<void> MoveRelative(int dx, int dy) override {
    dx = std::clamp(dx, -kMaxRelativeDelta, kMaxRelativeDelta);
    dy = std::clamp(dy, -kMaxRelativeDelta, kMaxRelativeDelta);
    if (dx == 0 && dy == 0) return {};
    if (!native_.Ready()) return Fail(NotReady("mouse move"));
    const auto g = native_.Active();
    auto cur = native_.poster().Pointer();
    if (!cur) return Fail(ContextError("mouse move", cur.error()));
    const double scale = g.scale > 0 ? g.scale : 1.0;
    long long tx = cur->x + std::llround(dx / scale);
    long long ty = cur->y + std::llround(dy / scale);
    const auto monitors = native_.Monitors();
    auto contains = [](const platform::NativeMonitor& m, long long x, long long y) {
      return x >= m.origin_x && x < m.origin_x + m.width && y >= m.origin_y &&
             y < m.origin_y + m.height;
    };
    const bool inside = std::any_of(monitors.begin(), monitors.end(),
                                    [&](const auto& m) { return contains(m, tx, ty); });
    if (!inside) {
      auto under = std::find_if(monitors.begin(), monitors.end(),
                                [&](const auto& m) { return contains(m, cur->x, cur->y); });
      if (under != monitors.end()) {
        tx = std::clamp<long long>(tx, under->origin_x, under->origin_x + under->width - 1);
        ty = std::clamp<long long>(ty, under->origin_y, under->origin_y + under->height - 1);
      } else {
        tx = cur->x;
        ty = cur->y;
      }
    }
    if (auto r = native_.poster().MoveTo(static_cast<int>(tx), static_cast<int>(ty)); !r) {
      return Fail(ContextError("mouse move", r.error()));
    }
    mouse_x_ = static_cast<int>(std::llround((tx - g.origin_x) * scale));
    mouse_y_ = static_cast<int>(std::llround((ty - g.origin_y) * scale));
    return {};
  }

  // TextTyper:
  Result<void> TypeText(std::string_view text) override {
    const std::u32string chars = NormalizeText(DecodeUtf8(text));
    if (chars.empty()) return {};
    std::lock_guard lock(type_pace_mu_);
    if (!native_.Ready()) return Fail(ErrPermissionRequired());
    Clock& clock = native_.clock();
    for (char32_t cp : chars) {
      if (type_last_) {
        const auto since = clock.Monotonic() - *type_last_;
        if (since < kTypeSpacing) clock.SleepFor(kTypeSpacing - since);
      }
      Result<void> r;
      if (cp == U'\t' || cp == U'\n') {
        const std::uint32_t keysym = cp == U'\t' ? XK_Tab : XK_Return;
        r = native_.poster().Key(keysym, true, 0);
        if (r) r = native_.poster().Key(keysym, false, 0);
      } else {
        r = native_.poster().Type(platform::KeysymOfCodePoint(cp));
      }
      if (!r) return Fail(ContextError("type text", r.error()));
      type_last_ = clock.Monotonic();
    }
    return {};
  }

  // ModifierReleaser:
  Result<void> ReleaseModifiers() override {
    if (!native_.Ready()) return Fail(NotReady("release modifiers"));
    if (auto r = native_.poster().ReleaseModifiers(); !r) {
      return Fail(ContextError("release modifiers", r.error()));
    }
    return {};
  }

 private:
  // Monitor pixels to a screen pixel, kept on the active monitor: the
  // viewer's coordinates never reach another monitor or past the screen.
  std::pair<int, int> GlobalPoint(int x, int y) const {
    const auto g = native_.Active();
    const double scale = g.scale > 0 ? g.scale : 1.0;
    long long px = x, py = y;
    if (g.display_id != 0) {
      px = std::clamp<long long>(px, 0, std::max(g.native_width - 1, 0));
      py = std::clamp<long long>(py, 0, std::max(g.native_height - 1, 0));
    }
    // X carries coordinates as 16-bit numbers: a larger one would wrap
    // around to the other side of the screen instead of stopping at its edge.
    const long long lo = -32768, hi = 32767;
    return {Clamp(g.origin_x + std::llround(px / scale), lo, hi),
            Clamp(g.origin_y + std::llround(py / scale), lo, hi)};
  }

  Result<void> KeyEvent(std::string_view key, std::string_view code, int modifiers, bool down) {
    const char* context = down ? "key down" : "key up";
    if (IsIgnoredKey(key)) return Fail(ErrKeyEventIgnored());
    const auto code_sym = CodeKeysym(code);
    const bool text = KeyTravelsAsText(key, code, modifiers);
    std::optional<std::uint32_t> keysym = code_sym;
    if (!keysym && !text) keysym = NameKeysym(key);
    if (!keysym && !text) {
      return Fail(Error::Wrap(Sprintf("unsupported key code %q", code), {ErrKeyUnsupported()}));
    }
    if (!native_.Ready()) return Fail(NotReady(context));
    if (text) {
      // The character is typed on the press; the release has nothing left
      // to do, as with an auto-repeated key.
      if (!down) return {};
      for (char32_t cp : DecodeUtf8(key)) {
        if (auto r = native_.poster().Type(platform::KeysymOfCodePoint(cp)); !r) {
          return Fail(ContextError(context, r.error()));
        }
      }
      return {};
    }
    // A modifier key's own bit names the key itself: adding it would press
    // and release that very key around the press.
    const unsigned mods = IsModifierKey(*keysym) ? 0u : static_cast<unsigned>(modifiers) & 15u;
    if (auto r = native_.poster().Key(*keysym, down, down ? mods : 0u); !r) {
      return Fail(ContextError(context, r.error()));
    }
    return {};
  }

  Result<void> ButtonEvent(int button, bool down, const char* context) {
    if (!native_.Ready()) return Fail(NotReady(context));
    // The press lands where the operator last put the pointer.
    auto [gx, gy] = GlobalPoint(mouse_x_, mouse_y_);
    if (auto at = native_.poster().Pointer(); !at || at->x != gx || at->y != gy) {
      if (auto r = native_.poster().MoveTo(gx, gy); !r)
        return Fail(ContextError(context, r.error()));
    }
    if (auto r = native_.poster().Button(XButton(button), down); !r) {
      return Fail(ContextError(context, r.error()));
    }
    return {};
  }

  NativeInput& native_;
  bool closed_ = false;
  int mouse_x_ = 0;
  int mouse_y_ = 0;
  long long scroll_acc_x_ = 0;
  long long scroll_acc_y_ = 0;
  std::mutex type_pace_mu_;
  std::optional<Clock::MonoTime> type_last_;  // under type_pace_mu_
};

}  // namespace

Result<std::unique_ptr<Controller>> NewController(NativeInput& native) {
  if (!native.Ready()) return Fail(ErrPermissionRequired());
  native.StartPolling();
  auto controller = std::make_unique<PostingController>(native);
  controller->SeedPointer();
  return controller;
}

}  // namespace qv::input
