// EventPoster on XTest. One X connection of its own, used under one mutex.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/input/event_poster.h"

namespace qv::platform {

struct X11PosterOptions {
  // $DISPLAY when empty.
  std::string display_name;
  // How long a spare keycode stays bound after the event that needed it.
  // X clients translate keycodes with their own copy of the keymap, which
  // they refresh after the fact; unbinding at once would let a slow client
  // read the event against the restored map and see nothing.
  std::chrono::milliseconds spare_hold{50};
};

// Fails when the display cannot be opened or lacks XTEST.
Result<std::unique_ptr<EventPoster>> OpenX11EventPoster(X11PosterOptions options = {});

}  // namespace qv::platform
