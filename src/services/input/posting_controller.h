// The input controller of this desktop: the viewer's keys, buttons, scrolls
// and moves become EventPoster calls (XTest on X11), placed on the active
// monitor of the shared NativeInput. One per media peer; called under the
// peer's input lock, except TypeText, which also serialises itself.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "services/input/controller.h"
#include "services/input/native_input.h"

namespace qv::input {

// Scroll pixels per wheel click: X has no pixel scrolling, so the viewer's
// pixel deltas are added up and sent as clicks of buttons 4 to 7.
inline constexpr int kScrollPixelsPerClick = 100;
// At most this many clicks per axis for one Scroll call.
inline constexpr int kMaxScrollClicks = 50;
// Least spacing of typed characters inside one controller.
inline constexpr std::chrono::milliseconds kTypeSpacing{20};
inline constexpr int kMaxRelativeDelta = 8192;

// Fails with ErrPermissionRequired when the desktop takes no synthetic
// input; otherwise starts (a reference on) the display polling.
Result<std::unique_ptr<Controller>> NewController(NativeInput& native);

}  // namespace qv::input
