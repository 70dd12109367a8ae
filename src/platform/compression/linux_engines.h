// The x264 and x265 engines behind CreateCompressionSession.
#pragma once

#include <expected>
#include <memory>

#include "platform/compression/session_engine.h"

namespace qv::platform {

std::expected<std::unique_ptr<SessionEngine>, int> OpenX264(const EngineParams& params);
std::expected<std::unique_ptr<SessionEngine>, int> OpenX265(const EngineParams& params);

// kSessionOK when an explicit level_idc (0: automatic, always fine) admits
// the frame size (MaxFS) and the macroblock rate at `fps` (MaxMBPS, a rate
// below 1 counting as 1); else kSessionPropertyNotSupported.
int CheckH264LevelLimits(int level_idc, int width, int height, int fps);

}  // namespace qv::platform
