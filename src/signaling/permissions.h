// Narrowing and checking of permission words ("view", "control",
// "file_transfer", "run_commands", "audio", ...). Words compare exactly, case
// included; unknown words are words like any other. Pure functions, safe
// under any lock.
#pragma once

#include <string>
#include <vector>

namespace qv::signaling {

// The words of `first` that `second` also holds, each once, in the order of
// `first`.
std::vector<std::string> IntersectPermissions(const std::vector<std::string>& first,
                                              const std::vector<std::string>& second);

// Whether every word of `first` occurs in `second` (an empty `first` is a
// subset of anything).
bool PermissionsSubset(const std::vector<std::string>& first,
                       const std::vector<std::string>& second);

}  // namespace qv::signaling
