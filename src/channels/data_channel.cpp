#include "channels/data_channel.h"

namespace qv::webrtc {

std::string_view ReadyStateText(ReadyState state) {
  switch (state) {
    case ReadyState::kConnecting:
      return "connecting";
    case ReadyState::kOpen:
      return "open";
    case ReadyState::kClosing:
      return "closing";
    case ReadyState::kClosed:
      return "closed";
  }
  return "closed";
}

}  // namespace qv::webrtc
