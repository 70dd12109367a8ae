// Who this program is to the desktop: the application id that names it to
// GtkApplication and on the session bus (its single-instance lock), its
// desktop entry, its notifications and its login start. The reverse-DNS form
// of the maker's name with the product's, valid as a D-Bus well-known name
// and as a GApplication id.
#pragma once

#include <string_view>

namespace qv::platform {

inline constexpr std::string_view kApplicationId = "com.quorvane.Zelmiranth";

// The name the desktop shows for the program.
inline constexpr std::string_view kApplicationName = "Zelmiranth";

// The identifier the single-instance lock and the login start are named by;
// never empty here.
inline std::string_view BundleID() { return kApplicationId; }

}  // namespace qv::platform
