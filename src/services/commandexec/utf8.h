// Output bytes as text: the console streams output as JSON text, so bytes
// that are not UTF-8 become U+FFFD, and a character split across two reads is
// held back until its end arrives.
#pragma once

#include <string>
#include <string_view>

namespace qv::commandexec {

struct Utf8Split {
  std::string text;   // valid UTF-8
  std::string carry;  // at most 3 bytes: the beginning of a character cut off at the end
};

// Valid sequences are copied; an incomplete but valid beginning of a
// character at the very end becomes the carry; every other invalid byte
// becomes U+FFFD on its own.
Utf8Split SplitUtf8(std::string_view bytes);

// The same split without a copy when none is needed: the text returned is a
// view of `bytes` when nothing in it is replaced, else of `scratch`, which
// then holds it. The carry is assigned to `carry` (emptied when there is none).
std::string_view SplitUtf8View(std::string_view bytes, std::string& scratch, std::string& carry);

// The bytes with every run of invalid bytes replaced by one U+FFFD (for a
// carry still held when a job ends).
std::string ReplaceInvalidRuns(std::string_view bytes);

// The length of the longest prefix of `text` (valid UTF-8) of at most `max`
// bytes that ends on a character boundary.
std::size_t CutAtBoundary(std::string_view text, std::size_t max);

}  // namespace qv::commandexec
