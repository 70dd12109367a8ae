// The process's standard line logger: every package writes its log lines here
// ("[TAG] message key=value"). A line is stamped with the local date and time
// ("2006/01/02 15:04:05 ") and handed, whole and with its newline, to the
// current output in one call. Until the diagnostic log takes over the output,
// lines go to the standard error descriptor.
//
// Thread-safe: lines from concurrent callers are never interleaved.
#pragma once

#include <functional>
#include <string_view>

#include "core/format.h"

namespace qv::log {

// Receives one finished line (with its newline) per call.
using Output = std::function<void(std::string_view line)>;

// Replaces the output and returns the previous one; an empty Output restores
// the standard error descriptor.
Output SetOutput(Output output);

// Writes one line; a trailing newline is added when the message lacks one.
void Print(std::string_view message);

// Formats with the Go-style verbs of Sprintf, then prints.
template <class... Args>
void Printf(std::string_view format, const Args&... args) {
  Print(Sprintf(format, args...));
}

}  // namespace qv::log
