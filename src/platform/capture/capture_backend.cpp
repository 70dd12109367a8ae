#include "platform/capture/capture_backend.h"

#include <algorithm>
#include <cstring>

#include "platform/capture/display_list.h"

namespace qv::platform {

void WriteErrorText(std::span<char> buffer, std::string_view text) {
  if (buffer.empty()) return;
  if (text.empty()) text = kUnknownCaptureError;
  const std::size_t n = std::min(text.size(), buffer.size() - 1);
  std::memcpy(buffer.data(), text.data(), n);
  buffer[n] = '\0';
}

std::string ReadErrorText(std::span<const char> buffer) {
  const auto end = std::find(buffer.begin(), buffer.end(), '\0');
  return std::string(buffer.begin(), end);
}

int ReadCaptureFrame(CaptureSession* session, std::span<std::uint8_t> dst, bool force_copy,
                     FrameReadout& out, std::span<char> error) {
  if (session == nullptr) {
    out = FrameReadout{};
    WriteErrorText(error, "capture context is not initialized");
    return kFrameStopped;
  }
  return session->ReadFrame(dst, force_copy, out, error);
}

int ClampCaptureRate(int fps) {
  if (fps < 1) return 60;
  return std::clamp(fps, 1, 60);
}

std::string ClipMonitorName(std::string name) {
  if (name.size() <= kMaxMonitorName) return name;
  std::size_t cut = kMaxMonitorName;
  // Step back over continuation bytes so the cut lands on a character start.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  name.resize(cut);
  return name;
}

}  // namespace qv::platform
