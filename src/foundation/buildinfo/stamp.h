// The values the build writes into the program (see CMakeLists.txt and
// build_stamp.cpp.in). Kept free of heavy includes: the generated source that
// defines them is the one file a release build recompiles every time.
#pragma once

#include <string_view>

namespace qv::buildinfo {

struct Stamps {
  std::string_view build_id;        // "20261211T111005Z"; empty in a development build
  std::string_view build_time_utc;  // "2026-12-11T11:10:05Z"; empty in a development build
  std::string_view seal;            // see ComposeSeal; empty skips the seal check
  std::string_view windows_artifact_id;
  std::string_view platform;  // "linux"
  std::string_view arch;      // "amd64"
};

// The stamps linked into this program. Never changes while it runs.
const Stamps& LinkedStamps();

}  // namespace qv::buildinfo
