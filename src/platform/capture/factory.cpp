#include "platform/capture/factory.h"

#include "platform/capture/x11_capture_backend.h"
#include "platform/capture/x11_display_list.h"

namespace qv::platform {

std::unique_ptr<CaptureBackend> NewSystemCaptureBackend() {
  return std::make_unique<X11CaptureBackend>();
}

std::unique_ptr<DisplayList> NewSystemDisplayList() { return std::make_unique<X11DisplayList>(); }

}  // namespace qv::platform
