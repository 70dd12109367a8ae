#include "desktop/web/assets.h"

#include "desktop/web/assets_table.h"

namespace qv::desktop::web {

std::optional<Asset> Find(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (std::size_t i = 0; i < internal::kAssetRowCount; ++i) {
    const internal::AssetRow& row = internal::kAssetRows[i];
    if (path == row.path) return Asset{{row.bytes, row.size}, row.mime};
  }
  return std::nullopt;
}

std::vector<std::string_view> Paths() {
  std::vector<std::string_view> paths;
  paths.reserve(internal::kAssetRowCount);
  for (std::size_t i = 0; i < internal::kAssetRowCount; ++i)
    paths.emplace_back(internal::kAssetRows[i].path);
  return paths;
}

}  // namespace qv::desktop::web
