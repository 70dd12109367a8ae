// The page the browser shows when it comes back to the host's loopback
// listener at the end of the sign-in: one self-contained HTML document with
// no script, no outside resource and no link, so it can leak nothing.
// Stateless; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "identity/enroll/types.h"

namespace qv::hostui {

// The page in `language` (outside the catalogue: "ru", which reads in the
// fallback language). A result other than cancelled and refused is done.
std::string RenderEnrollPage(const std::string& language, enroll::PageResult result);

// The builder with its text lookup, for tests that feed hostile texts.
std::string EnrollPageHTML(std::string_view language,
                           const std::function<std::string(std::string_view key)>& text,
                           enroll::PageResult result);

// `color` when it is "#" and six hexadecimal digits, else `fallback`.
std::string EnrollPageColor(std::string_view color, std::string_view fallback);

// The content of the page's Content-Security-Policy (meta and header).
inline constexpr std::string_view kEnrollPageCSP =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'none'; "
    "base-uri 'none'";

}  // namespace qv::hostui
