// A reader for os-release(5): the shell-style KEY=value file in which every
// Linux distribution names itself.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::hostfacts {

using OSRelease = std::map<std::string, std::string, std::less<>>;

// os-release files are a few hundred bytes; anything past this is not one.
inline constexpr std::size_t kMaxOSReleaseBytes = 64 * 1024;

// The assignments of an os-release text; a later assignment of a key wins.
// Values may be bare, in single quotes, or in double quotes with the
// backslash escapes \" \\ \$ \` . Lines that are not an assignment of a
// [A-Za-z0-9_]+ key to one well-formed value (an unclosed quote, text after
// the closing quote) are skipped, as are comments and blank lines.
OSRelease ParseOSRelease(std::string_view text);

// The assignments of the first file in `paths` that can be opened and read
// within kMaxOSReleaseBytes; nullopt when none can.
std::optional<OSRelease> ReadOSRelease(const std::vector<std::filesystem::path>& paths);

}  // namespace qv::hostfacts
