#include "platform/clipboard/factory.h"

#include "platform/clipboard/x11_pasteboard.h"

namespace qv::platform {

Result<std::unique_ptr<Pasteboard>> NewSystemPasteboard(const std::string& display) {
  auto board = X11Pasteboard::Open(display);
  if (!board) return Fail(board.error());
  return std::unique_ptr<Pasteboard>(std::move(*board));
}

}  // namespace qv::platform
