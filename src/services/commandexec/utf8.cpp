#include "services/commandexec/utf8.h"

#include <cstdint>

namespace qv::commandexec {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How many bytes a sequence starting with `lead` has (0: not a lead byte),
// and the allowed range of its second byte.
struct Lead {
  int size = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
};

Lead LeadOf(std::uint8_t b) {
  if (b < 0x80) return {1};
  if (b >= 0xC2 && b <= 0xDF) return {2};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b >= 0xE1 && b <= 0xEC) return {3};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xEE || b == 0xEF) return {3};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

bool IsCont(std::uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// The length of the valid sequence at s[i], or 0; `prefix` tells whether the
// bytes from i to the end are a valid but incomplete beginning.
std::size_t ValidAt(std::string_view s, std::size_t i, bool* prefix) {
  *prefix = false;
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const Lead lead = LeadOf(at(i));
  if (lead.size == 0) return 0;
  if (lead.size == 1) return 1;
  const std::size_t left = s.size() - i;
  std::size_t k = 1;
  for (; k < static_cast<std::size_t>(lead.size) && k < left; ++k) {
    const std::uint8_t b = at(i + k);
    const bool ok = k == 1 ? (b >= lead.lo && b <= lead.hi) : IsCont(b);
    if (!ok) return 0;
  }
  if (k == static_cast<std::size_t>(lead.size)) return k;
  *prefix = true;  // ran out of bytes with every byte so far valid
  return 0;
}

}  // namespace

std::string_view SplitUtf8View(std::string_view bytes, std::string& scratch, std::string& carry) {
  carry.clear();
  // Until the first byte that must be replaced, the text is a prefix of the
  // bytes themselves; from there on it is built in scratch.
  bool copying = false;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are the common case; take them without decoding.
    std::size_t j = i;
    while (j < bytes.size() && static_cast<std::uint8_t>(bytes[j]) < 0x80) ++j;
    if (copying) scratch.append(bytes.substr(i, j - i));
    i = j;
    if (i >= bytes.size()) break;
    bool prefix = false;
    const std::size_t n = ValidAt(bytes, i, &prefix);
    if (n > 0) {
      if (copying) scratch.append(bytes.substr(i, n));
      i += n;
    } else if (prefix) {
      carry.assign(bytes.substr(i));
      break;
    } else {
      if (!copying) {
        scratch.assign(bytes.substr(0, i));
        copying = true;
      }
      scratch.append(kReplacement);
      ++i;
    }
  }
  return copying ? std::string_view(scratch) : bytes.substr(0, i);
}

Utf8Split SplitUtf8(std::string_view bytes) {
  Utf8Split out;
  std::string scratch;
  out.text = std::string(SplitUtf8View(bytes, scratch, out.carry));
  return out;
}

std::string ReplaceInvalidRuns(std::string_view bytes) {
  std::string out;
  bool in_run = false;
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool prefix = false;
    const std::size_t n = ValidAt(bytes, i, &prefix);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
      in_run = false;
    } else {
      if (!in_run) out.append(kReplacement);
      in_run = true;
      ++i;
    }
  }
  return out;
}

std::size_t CutAtBoundary(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t cut = max;
  while (cut > 0 && IsCont(static_cast<std::uint8_t>(text[cut]))) --cut;
  return cut;
}

}  // namespace qv::commandexec
