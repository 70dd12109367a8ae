// Diagnostics of the native session layer. Like the platform's own encoder
// logging they go straight to the standard error descriptor, one write per
// line, and never pass through the process logger.
#pragma once

#include <string_view>

namespace qv::platform {

void NativeLog(std::string_view line);

}  // namespace qv::platform
