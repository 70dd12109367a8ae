// Synthetic input as the desktop sees it: key presses named by X keysym,
// pointer buttons, absolute pointer moves in screen pixels. The input
// controller (services/input) holds all policy (key tables, monitor
// geometry, scrolling); this layer only posts.
//
// X11PosterFactory (x11_event_poster.h) posts through XTest;
// RecordingEventPoster (recording_event_poster.h) records for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"

namespace qv::platform {

struct PointerLocation {
  int x = 0;  // screen pixels
  int y = 0;
  friend bool operator==(const PointerLocation&, const PointerLocation&) = default;
};

// The modifier keys a posted key can need. Bit values follow the viewer's
// modifier bits (1 Shift, 2 Control, 4 Alt, 8 Meta).
enum ModifierBits : unsigned {
  kModShift = 1,
  kModControl = 2,
  kModAlt = 4,
  kModMeta = 8,
};

// Thread-safe: every call is serialised inside the implementation, so
// several controllers and the display poller may share one poster.
class EventPoster {
 public:
  virtual ~EventPoster() = default;

  // Whether events can be posted at all (on X11: the display answers and
  // offers XTEST). Asks afresh each time; callers cache.
  virtual bool Ready() = 0;

  // Presses or releases the physical key that carries `keysym` in the
  // current keymap. A keysym the keymap lacks is bound to a spare keycode
  // while it is held and unbound after its release. `add_modifiers`
  // (ModifierBits) that are not already down are pressed before a press
  // and released right after it.
  virtual Result<void> Key(std::uint32_t keysym, bool down, unsigned add_modifiers) = 0;

  // Types one character (press and release) given as a keysym, at the
  // shift level the keymap puts it on; a keysym the keymap lacks goes
  // through a spare keycode bound for the event and restored afterwards,
  // so the keymap is unchanged once the call returns.
  virtual Result<void> Type(std::uint32_t keysym) = 0;

  // X button numbers: 1 left, 2 middle, 3 right, 4/5 wheel up/down, 6/7
  // wheel left/right.
  virtual Result<void> Button(unsigned button, bool down) = 0;

  // Moves the pointer to a screen pixel. Not synchronous with the server:
  // moves are many and small, so they are flushed, not round-tripped.
  virtual Result<void> MoveTo(int x, int y) = 0;

  virtual Result<PointerLocation> Pointer() = 0;

  // ModifierBits of the modifier keys now down (any of the left/right pair).
  virtual Result<unsigned> ModifiersDown() = 0;

  // Releases every modifier key (Shift, Control, Alt, Meta/Super; left and
  // right) that is down.
  virtual Result<void> ReleaseModifiers() = 0;
};

// Keysym of a Unicode code point, as X names characters: Latin-1 code
// points are their own keysym, others 0x1000000 + code point.
std::uint32_t KeysymOfCodePoint(char32_t cp);

}  // namespace qv::platform
