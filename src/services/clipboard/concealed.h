// The desktop shell's link on the clipboard: text written concealed,
// transient and private (with the password-manager hint, so clipboard
// managers skip it), which the watcher never takes as an entry, and its
// removal only while nobody changed the clipboard since.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "platform/clipboard/pasteboard.h"

namespace qv::clipboard {

// The change count after the write, or "clipboard: pasteboard write failed".
Result<std::uint64_t> SetConcealedText(platform::Pasteboard& board, std::string_view text);
// True when the clipboard still held `count` and was cleared.
bool ClearIfUnchanged(platform::Pasteboard& board, std::uint64_t count);

}  // namespace qv::clipboard
