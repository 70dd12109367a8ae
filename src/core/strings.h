// Small string helpers with Go's semantics, for texts whose handling must
// match the rest of the system byte for byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// s without leading and trailing white space, as Go's strings.TrimSpace:
// white space is Go's unicode.IsSpace (the ASCII \t \n \v \f \r and space,
// plus U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000) in well-formed UTF-8. Invalid or overlong sequences
// are never white space, so trimming stops at them.
std::string_view TrimSpace(std::string_view s);

// Outside text made safe for one log line: control characters and DEL
// dropped, whole UTF-8 characters kept (an invalid byte reads as U+FFFD),
// and once `limit` bytes are kept the rest cut off and "...(truncated)"
// appended.
std::string BoundedLogText(std::string_view text, std::size_t limit);

}  // namespace qv
