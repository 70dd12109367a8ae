// The crash file: an append-only record of how the process died, beside its
// log files. Linux has no runtime that writes a fatal report to an extra
// file, so this installs its own last-words handlers:
//
// - the fatal signals SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, handled on
//   an alternate signal stack (a stack overflow still gets its report), write
//   the signal, the faulting address and a backtrace to the crash file and to
//   standard error with async-signal-safe calls only, then die of the same
//   signal with its default action;
// - std::terminate (an exception nobody caught) writes what the exception
//   said, then aborts, which adds the signal report.
//
// The alternate stack belongs to the thread that first calls SetCrashOutput;
// a stack overflow on another thread dies without a report.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace qv::diaglog {

// Opens prefix + "crash.log" in `dir` (created when missing, mode 0600,
// appending) and makes it the crash file of the process. The handlers are
// installed on the first call; a later call moves them to the new file. The
// descriptor stays open for the life of the process and is not inherited by
// child processes.
Result<void> SetCrashOutput(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace qv::diaglog
