// Small text helpers shared by the SDP files; not part of the package API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::rtc::sdp::internal {

// Fields between every `sep`, empty ones included: "a  b" is {"a", "", "b"}.
std::vector<std::string_view> Split(std::string_view s, char sep);

// Fields between single spaces; nullopt when a field is empty (two spaces in
// a row, or a leading or trailing one), which every structured SDP line
// forbids.
std::optional<std::vector<std::string_view>> SplitFields(std::string_view s);

// Decimal digits only (no sign, no blanks), value at most `max`.
std::optional<std::uint64_t> ParseDecimal(std::string_view s, std::uint64_t max);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);

// A short quoted excerpt for error texts: the first 32 bytes, so an error
// never carries a whole hostile line.
std::string Snippet(std::string_view s);

// RFC 8866 token characters.
bool IsToken(std::string_view s);

}  // namespace qv::rtc::sdp::internal
