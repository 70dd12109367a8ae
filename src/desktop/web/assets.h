// The window's page (index.html, its script modules and its stylesheet),
// embedded in the binary at build time so the window serves it from memory
// and loads nothing from disk. Immutable data: any thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qv::desktop::web {

struct Asset {
  std::span<const std::uint8_t> bytes;
  std::string_view mime;  // with its charset for text, e.g. "text/css; charset=utf-8"
};

// The file at `path`, relative to the page's root ("app.js"); one leading "/"
// is allowed and "" or "/" name "index.html". Only the embedded names match:
// anything else, ".." or "./" forms included, gives nothing.
std::optional<Asset> Find(std::string_view path);

// The embedded paths, in build order.
std::vector<std::string_view> Paths();

}  // namespace qv::desktop::web
