// The pieces of Current that tests drive with stamps of their own.
#pragma once

#include <string>
#include <string_view>

#include "foundation/buildinfo/buildinfo.h"
#include "foundation/buildinfo/stamp.h"

namespace qv::buildinfo {

// ^\d{8}T\d{6}Z$
bool IsBuildID(std::string_view id);

// The seal the build writes beside the stamps: a fixed label, the brand name,
// the Windows artifact id and the build id, joined by '|'.
std::string ComposeSeal(std::string_view windows_artifact_id, std::string_view build_id);

// Current() for the given stamps.
Version VersionFromStamps(const Stamps& stamps);

}  // namespace qv::buildinfo
