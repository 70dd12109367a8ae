#include "platform/input/event_poster.h"

namespace qv::platform {

std::uint32_t KeysymOfCodePoint(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x1000000u + static_cast<std::uint32_t>(cp);
}

}  // namespace qv::platform
