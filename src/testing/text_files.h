// Small readers for tests that look at what a program wrote.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qv::test {

// The whole file, or empty when it cannot be read.
std::string ReadText(const std::filesystem::path& path);

// How many times `what` occurs in `text`, overlapping occurrences included.
int CountOccurrences(std::string_view text, std::string_view what);

}  // namespace qv::test
