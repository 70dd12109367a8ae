// Opening the sign-in page in the user's default browser. The enrollment
// itself only calls the function it is given; this is the opener the
// desktop uses on Linux.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::enroll {

// Opens one URL; the enrollment's Options carry one of these.
using BrowserOpener = std::function<Result<void>(const std::string& url)>;

inline constexpr std::string_view kXdgOpen = "/usr/bin/xdg-open";
inline constexpr std::string_view kGio = "/usr/bin/gio";

// Runs `program` (an absolute path) with `leading` and then the URL as its
// arguments (the URL alone when `leading` is empty), by
// posix_spawn and never through a shell, with standard input from /dev/null.
// Only http and https URLs without control characters or blanks are passed
// on. Waits up to `wait` for the program to finish and fails when it exits
// with a non-zero status or a signal; a program still running then is left
// to finish and reaped in the background.
Result<void> OpenURLWith(std::string_view program, const std::string& url,
                         std::chrono::milliseconds wait = std::chrono::seconds(5),
                         const std::vector<std::string>& leading = {});

// OpenURLWith with /usr/bin/xdg-open.
BrowserOpener XdgOpenBrowser();
// The desktop's default handler through GIO: /usr/bin/gio with the
// arguments "open" and the URL.
BrowserOpener GioOpenBrowser();

}  // namespace qv::enroll
