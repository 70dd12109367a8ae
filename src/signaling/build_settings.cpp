#include "signaling/build_settings.h"

// Generated from the CMake cache by src/signaling/CMakeLists.txt.
#include "signaling_build_settings.inc"

namespace qv::signaling {

std::string_view DefaultServerURL() { return kBuildServerURL; }

std::string_view ExtraTrustAnchorFile() { return kBuildExtraTrustAnchorFile; }

}  // namespace qv::signaling
