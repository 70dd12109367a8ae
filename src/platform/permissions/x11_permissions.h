// Permissions on an X display. The X server grants every client that can
// connect both capture and input, so the grants are what the display
// actually allows at the time of the read: the screen can be captured when
// the display opens and its root window can be read, and input can be
// injected when it also offers XTEST. Nothing ever needs a restart. A
// display that cannot be reached at all refuses nothing (it is gone, which
// the capture tells as an interruption): it answers what it last said, and
// all granted before it said anything.
#pragma once

#include <memory>
#include <string>

#include "platform/permissions/permissions.h"

namespace qv::platform {

// `display_name` empty: $DISPLAY. Each read opens a connection of its own
// and closes it; reads are rare (once per distinct failure).
std::unique_ptr<Permissions> NewX11Permissions(std::string display_name = "");

}  // namespace qv::platform
