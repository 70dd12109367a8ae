#include "video/factory/encoder_child.h"

#include <cstdlib>

namespace qv::video {

bool IsEncoderChildRequest(std::span<const std::string> args) {
  if (args.size() != 1) return false;
  return args[0] == kH264EncoderChildFlag || args[0] == kH264SoftwareChildFlag;
}

void RunHardwareEncoderChildIfRequested(std::span<const std::string> args) {
  if (!IsEncoderChildRequest(args)) return;
  // _Exit rather than exit: the diagnostic log's capture threads are running
  // and a child has nothing to flush, so static destructors and atexit
  // handlers would only risk blocking the exit.
  std::_Exit(1);
}

}  // namespace qv::video
