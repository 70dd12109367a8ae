// The IANA name of the local time zone, from "TZ" or the /etc/localtime link.
//
// Only a name that looks like an IANA zone is ever reported: "TZ" may hold a
// POSIX rule or a file path, and the link may point anywhere, so both go
// through IsValidZoneName and a failure gives empty text rather than a guess.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/hostfacts/hostfacts.h"

namespace qv::hostfacts {

// Not empty, at most 64 bytes, not "Local", at most three '/'-separated
// parts, each non-empty and made only of ASCII letters, digits, '_', '-' and
// '+' (so "." and ".." never pass).
bool IsValidZoneName(std::string_view name);

// The zone named by a link target: the part after the last "zoneinfo/", less
// a leading "posix/" and then a leading "right/"; empty when there is no
// "zoneinfo/" or the rest is not a valid zone name.
std::string ZoneFromLinkTarget(std::string_view target);

// "TZ" (one leading ':' dropped) when it is a valid zone name; otherwise the
// zone of the link at `localtime`; otherwise empty. A target longer than
// PATH_MAX counts as unreadable.
std::string LocalIANA(const EnvLookup& getenv, const std::filesystem::path& localtime);

}  // namespace qv::hostfacts
