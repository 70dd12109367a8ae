// How catalog texts are read: the "{{name}}" placeholders and "$t(key)"
// references. The renderer and the catalog checker both read texts through
// these, so the checker sees exactly what the renderer will do.
#pragma once

#include <string>
#include <string_view>

namespace qv::i18n {

inline constexpr std::string_view kPlaceholderOpen = "{{";
inline constexpr std::string_view kPlaceholderClose = "}}";
inline constexpr std::string_view kReferenceOpen = "$t(";
inline constexpr std::string_view kReferenceClose = ")";

// ASCII white space trimmed at both ends.
std::string_view TrimBlanks(std::string_view s);

// Walks `text` from left to right, cutting out markers that start with
// `open` and end at the first `close` after it. `literal(piece)` receives
// the text between markers; `marker(inner, whole)` receives each complete
// marker, `inner` trimmed of blanks and `whole` as written. An `open`
// without a `close` after it ends the walk: the rest of the text, `open`
// included, goes to `literal`, and the walk returns false. Text after a
// marker is scanned again from the end of that marker, never from inside
// what a caller inserts for it.
template <class Literal, class Marker>
bool ScanMarkers(std::string_view text, std::string_view open, std::string_view close,
                 Literal&& literal, Marker&& marker) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = text.find(open, pos);
    if (start == std::string_view::npos) {
      if (pos < text.size()) literal(text.substr(pos));
      return true;
    }
    const std::size_t end = text.find(close, start + open.size());
    if (end == std::string_view::npos) {
      literal(text.substr(pos));
      return false;
    }
    if (start > pos) literal(text.substr(pos, start - pos));
    const std::string_view inner = text.substr(start + open.size(), end - start - open.size());
    marker(TrimBlanks(inner), text.substr(start, end + close.size() - start));
    pos = end + close.size();
  }
}

// The key a reference names when it appears in the text of `from_key`:
// "host:access.title" names "host.access.title" (the first ":" becomes
// "."); a reference without ":" lives in the namespace of `from_key` (the
// part before its first "."), or stands alone when `from_key` has no ".".
std::string ReferenceKey(std::string_view from_key, std::string_view reference);

}  // namespace qv::i18n
