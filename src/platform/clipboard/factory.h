// The one place that picks this platform's pasteboard: the X11 CLIPBOARD
// of $DISPLAY (or the display named).
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "platform/clipboard/pasteboard.h"

namespace qv::platform {

Result<std::unique_ptr<Pasteboard>> NewSystemPasteboard(const std::string& display = "");

}  // namespace qv::platform
