// The encoder-child command line. Platforms with an out-of-process H.264
// encoder start this same program with one flag naming the child's role;
// this platform has no encoder child, so such a process ends at once.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qv::video {

inline constexpr std::string_view kH264EncoderChildFlag = "--quorvane-h264-encoder-child";
inline constexpr std::string_view kH264SoftwareChildFlag = "--quorvane-h264-software-child";

// True when `args` (the arguments after the program name) are exactly one
// of the two encoder-child flags and nothing else.
bool IsEncoderChildRequest(std::span<const std::string> args);

// Called by the process entry once the diagnostic log has started. Returns
// normally unless IsEncoderChildRequest; then the process exits with status
// 1 at once, writing no log line.
void RunHardwareEncoderChildIfRequested(std::span<const std::string> args);

}  // namespace qv::video
