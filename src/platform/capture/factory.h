// The one place that picks this platform's capture implementation: the X11
// backend and display list on $DISPLAY. The video layer programs against
// the interfaces and never names an implementation.
#pragma once

#include <memory>

#include "platform/capture/capture_backend.h"
#include "platform/capture/display_list.h"

namespace qv::platform {

std::unique_ptr<CaptureBackend> NewSystemCaptureBackend();
std::unique_ptr<DisplayList> NewSystemDisplayList();

}  // namespace qv::platform
