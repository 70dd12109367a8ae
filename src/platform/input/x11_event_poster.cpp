#include "platform/input/x11_event_poster.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/format.h"
#include "platform/capture/x11_connection.h"

namespace qv::platform {
namespace {

// The left and right keysyms of each modifier bit, in bit order.
struct ModifierKeys {
  unsigned bit;
  KeySym left;
  KeySym right;
  unsigned mask;  // the core state mask of the default keymap
};
constexpr std::array<ModifierKeys, 4> kModifiers{{
    {kModShift, XK_Shift_L, XK_Shift_R, ShiftMask},
    {kModControl, XK_Control_L, XK_Control_R, ControlMask},
    {kModAlt, XK_Alt_L, XK_Alt_R, Mod1Mask},
    {kModMeta, XK_Super_L, XK_Super_R, Mod4Mask},
}};

// A snapshot of the core keymap.
struct Keymap {
  int min_keycode = 0;
  int max_keycode = 0;
  int per_keycode = 0;
  std::vector<KeySym> syms;  // (max - min + 1) rows of per_keycode

  KeySym At(int keycode, int column) const {
    return syms[static_cast<std::size_t>((keycode - min_keycode) * per_keycode + column)];
  }
  // The keycode and column (0 plain, 1 shifted) carrying `keysym`, or 0.
  std::pair<int, int> Find(KeySym keysym) const {
    const int columns = std::min(per_keycode, 2);
    for (int column = 0; column < columns; ++column) {
      for (int kc = min_keycode; kc <= max_keycode; ++kc) {
        if (At(kc, column) == keysym) return {kc, column};
      }
    }
    return {0, 0};
  }
  // A keycode with no symbols at all, searched from the top where
  // keyboards leave gaps; 0 when there is none outside `taken`.
  int Spare(const std::vector<int>& taken) const {
    for (int kc = max_keycode; kc >= min_keycode; --kc) {
      bool empty = true;
      for (int column = 0; column < per_keycode && empty; ++column) {
        empty = At(kc, column) == NoSymbol;
      }
      if (!empty) continue;
      if (std::find(taken.begin(), taken.end(), kc) != taken.end()) continue;
      return kc;
    }
    return 0;
  }
};

class X11EventPoster final : public EventPoster {
 public:
  X11EventPoster(std::unique_ptr<XConnection> conn, X11PosterOptions options)
      : conn_(std::move(conn)), options_(std::move(options)) {}

  ~X11EventPoster() override {
    std::lock_guard lock(mu_);
    // Keys still held on a spare keycode: release them and give the
    // keycodes back, so that the keymap is as we found it.
    for (auto& [keysym, keycode] : held_spares_) {
      XTestFakeKeyEvent(dpy(), static_cast<unsigned>(keycode), False, CurrentTime);
      UnbindLocked(keycode);
    }
    if (!conn_->lost()) XSync(dpy(), False);
  }

  // EventPoster:
  bool Ready() override {
    std::lock_guard lock(mu_);
    if (conn_->lost()) return false;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    return XTestQueryExtension(dpy(), &event_base, &error_base, &major, &minor) == True;
  }

  Result<void> Key(std::uint32_t keysym, bool down, unsigned add_modifiers) override {
    std::lock_guard lock(mu_);
    if (auto lost = CheckLocked(); !lost) return lost;
    XErrorTrap trap(dpy());
    auto map = ReadKeymapLocked();
    int keycode = 0;
    if (auto held = held_spares_.find(keysym); held != held_spares_.end()) {
      keycode = held->second;
    } else {
      keycode = map.Find(keysym).first;
    }
    if (keycode == 0) {
      if (!down) return {};  // never pressed through us: nothing to release
      keycode = map.Spare(SparesInUseLocked());
      if (keycode == 0) return Fail(Errorf("no spare keycode for keysym 0x%x", keysym));
      BindLocked(map, keycode, keysym);
      held_spares_[keysym] = keycode;
    }
    std::vector<unsigned> added;
    if (down && add_modifiers != 0) added = PressMissingModifiersLocked(map, add_modifiers);
    XTestFakeKeyEvent(dpy(), static_cast<unsigned>(keycode), down ? True : False, CurrentTime);
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
      XTestFakeKeyEvent(dpy(), *it, False, CurrentTime);
    }
    if (!down) {
      if (auto held = held_spares_.find(keysym); held != held_spares_.end()) {
        XSync(dpy(), False);
        HoldThenUnbindLocked(held->second);
        held_spares_.erase(held);
      }
    }
    return SyncLocked(trap, "key");
  }

  Result<void> Type(std::uint32_t keysym) override {
    std::lock_guard lock(mu_);
    if (auto lost = CheckLocked(); !lost) return lost;
    XErrorTrap trap(dpy());
    auto map = ReadKeymapLocked();
    auto [keycode, column] = map.Find(keysym);
    if (keycode == 0) {
      keycode = map.Spare(SparesInUseLocked());
      if (keycode == 0) return Fail(Errorf("no spare keycode for keysym 0x%x", keysym));
      // The same symbol in both columns types it whatever Shift does.
      BindLocked(map, keycode, keysym);
      XTestFakeKeyEvent(dpy(), static_cast<unsigned>(keycode), True, CurrentTime);
      XTestFakeKeyEvent(dpy(), static_cast<unsigned>(keycode), False, CurrentTime);
      XSync(dpy(), False);
      HoldThenUnbindLocked(keycode);
      return SyncLocked(trap, "type");
    }
    // Put Shift where the column wants it, and back afterwards.
    const bool shift_down = (PointerMaskLocked() & ShiftMask) != 0;
    const bool want_shift = column == 1;
    std::vector<int> shift_keys;  // keycodes we pressed (want) or released (!want)
    if (want_shift && !shift_down) {
      if (int kc = map.Find(XK_Shift_L).first; kc != 0) {
        XTestFakeKeyEvent(dpy(), static_cast<unsigned>(kc), True, CurrentTime);
        shift_keys.push_back(kc);
      }
    } else if (!want_shift && shift_down) {
      shift_keys = KeysDownLocked(map, {XK_Shift_L, XK_Shift_R});
      for (int kc : shift_keys)
        XTestFakeKeyEvent(dpy(), static_cast<unsigned>(kc), False, CurrentTime);
    }
    XTestFakeKeyEvent(dpy(), static_cast<unsigned>(keycode), True, CurrentTime);
    XTestFakeKeyEvent(dpy(), static_cast<unsigned>(keycode), False, CurrentTime);
    for (int kc : shift_keys) {
      XTestFakeKeyEvent(dpy(), static_cast<unsigned>(kc), want_shift ? False : True, CurrentTime);
    }
    return SyncLocked(trap, "type");
  }

  Result<void> Button(unsigned button, bool down) override {
    std::lock_guard lock(mu_);
    if (auto lost = CheckLocked(); !lost) return lost;
    XTestFakeButtonEvent(dpy(), button, down ? True : False, CurrentTime);
    XFlush(dpy());
    return CheckLocked();
  }

  Result<void> MoveTo(int x, int y) override {
    std::lock_guard lock(mu_);
    if (auto lost = CheckLocked(); !lost) return lost;
    XTestFakeMotionEvent(dpy(), -1, x, y, CurrentTime);
    XFlush(dpy());
    return CheckLocked();
  }

  Result<PointerLocation> Pointer() override {
    std::lock_guard lock(mu_);
    if (auto lost = CheckLocked(); !lost) return Fail(lost.error());
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy(), DefaultRootWindow(dpy()), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
      return Fail(Error::New("pointer is on another screen"));
    }
    return PointerLocation{rx, ry};
  }

  Result<unsigned> ModifiersDown() override {
    std::lock_guard lock(mu_);
    if (auto lost = CheckLocked(); !lost) return Fail(lost.error());
    const unsigned mask = PointerMaskLocked();
    unsigned bits = 0;
    for (const auto& m : kModifiers) {
      if (mask & m.mask) bits |= m.bit;
    }
    return bits;
  }

  Result<void> ReleaseModifiers() override {
    std::lock_guard lock(mu_);
    if (auto lost = CheckLocked(); !lost) return lost;
    XErrorTrap trap(dpy());
    auto map = ReadKeymapLocked();
    std::vector<KeySym> all;
    for (const auto& m : kModifiers) {
      all.push_back(m.left);
      all.push_back(m.right);
    }
    for (int kc : KeysDownLocked(map, all)) {
      XTestFakeKeyEvent(dpy(), static_cast<unsigned>(kc), False, CurrentTime);
    }
    return SyncLocked(trap, "release modifiers");
  }

 private:
  Display* dpy() const { return conn_->display(); }

  Result<void> CheckLocked() const {
    if (conn_->lost()) return Fail(Error::New("X display connection lost"));
    return {};
  }

  Result<void> SyncLocked(XErrorTrap& trap, const char* what) {
    if (int code = trap.SyncAndGetError(); code != 0) {
      return Fail(Errorf("X server refused the %s event (error %d)", what, code));
    }
    return CheckLocked();
  }

  Keymap ReadKeymapLocked() {
    Keymap map;
    XDisplayKeycodes(dpy(), &map.min_keycode, &map.max_keycode);
    const int count = map.max_keycode - map.min_keycode + 1;
    KeySym* syms =
        XGetKeyboardMapping(dpy(), static_cast<KeyCode>(map.min_keycode), count, &map.per_keycode);
    if (syms == nullptr || map.per_keycode <= 0) {
      if (syms) XFree(syms);
      map.per_keycode = 1;
      map.syms.assign(static_cast<std::size_t>(count), NoSymbol);
      return map;
    }
    map.syms.assign(syms, syms + static_cast<std::ptrdiff_t>(count) * map.per_keycode);
    XFree(syms);
    return map;
  }

  unsigned PointerMaskLocked() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy(), DefaultRootWindow(dpy()), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask;
  }

  // Keycodes of `keysyms` (first column) that are down now.
  std::vector<int> KeysDownLocked(const Keymap& map, std::initializer_list<KeySym> keysyms) {
    return KeysDownLocked(map, std::vector<KeySym>(keysyms));
  }
  std::vector<int> KeysDownLocked(const Keymap& map, const std::vector<KeySym>& keysyms) {
    char keys[32] = {};
    XQueryKeymap(dpy(), keys);
    std::vector<int> down;
    for (int kc = map.min_keycode; kc <= map.max_keycode; ++kc) {
      if (!(keys[kc / 8] & (1 << (kc % 8)))) continue;
      for (KeySym ks : keysyms) {
        if (map.At(kc, 0) == ks) {
          down.push_back(kc);
          break;
        }
      }
    }
    return down;
  }

  std::vector<unsigned> PressMissingModifiersLocked(const Keymap& map, unsigned bits) {
    const unsigned mask = PointerMaskLocked();
    std::vector<unsigned> pressed;
    for (const auto& m : kModifiers) {
      if (!(bits & m.bit) || (mask & m.mask)) continue;
      if (int kc = map.Find(m.left).first; kc != 0) {
        XTestFakeKeyEvent(dpy(), static_cast<unsigned>(kc), True, CurrentTime);
        pressed.push_back(static_cast<unsigned>(kc));
      }
    }
    return pressed;
  }

  std::vector<int> SparesInUseLocked() const {
    std::vector<int> used;
    for (const auto& [keysym, keycode] : held_spares_) used.push_back(keycode);
    return used;
  }

  void BindLocked(const Keymap& map, int keycode, KeySym keysym) {
    std::vector<KeySym> row(static_cast<std::size_t>(map.per_keycode), NoSymbol);
    row[0] = keysym;
    if (row.size() > 1) row[1] = keysym;
    XChangeKeyboardMapping(dpy(), keycode, map.per_keycode, row.data(), 1);
    // The server must have the new map before the key event that uses it.
    XSync(dpy(), False);
  }

  void UnbindLocked(int keycode) {
    int per_keycode = 0;
    KeySym* current = XGetKeyboardMapping(dpy(), static_cast<KeyCode>(keycode), 1, &per_keycode);
    if (current) XFree(current);
    if (per_keycode <= 0) per_keycode = 1;
    std::vector<KeySym> empty(static_cast<std::size_t>(per_keycode), NoSymbol);
    XChangeKeyboardMapping(dpy(), keycode, per_keycode, empty.data(), 1);
  }

  void HoldThenUnbindLocked(int keycode) {
    if (options_.spare_hold.count() > 0) std::this_thread::sleep_for(options_.spare_hold);
    UnbindLocked(keycode);
    XSync(dpy(), False);
  }

  std::mutex mu_;
  std::unique_ptr<XConnection> conn_;
  const X11PosterOptions options_;
  std::map<std::uint32_t, int> held_spares_;  // keysym -> spare keycode, under mu_
};

}  // namespace

Result<std::unique_ptr<EventPoster>> OpenX11EventPoster(X11PosterOptions options) {
  auto conn = XConnection::Open(options.display_name);
  if (!conn) return Fail(conn.error());
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension((*conn)->display(), &event_base, &error_base, &major, &minor)) {
    return Fail(Error::New("input: the X display has no XTEST extension"));
  }
  return std::make_unique<X11EventPoster>(std::move(*conn), std::move(options));
}

}  // namespace qv::platform
