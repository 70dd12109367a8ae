// The table the generated source fills (embed_assets.py); read only by
// assets.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::desktop::web::internal {

struct AssetRow {
  const char* path;
  const std::uint8_t* bytes;
  std::size_t size;
  const char* mime;
};

extern const AssetRow kAssetRows[];
extern const std::size_t kAssetRowCount;

}  // namespace qv::desktop::web::internal
