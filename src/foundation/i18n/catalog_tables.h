// The window texts as compiled into the program. The definitions are
// generated at build time from catalog/<lang>.json by tools/catalog_gen.cpp;
// see README.md.
#pragma once

#include <span>
#include <string_view>

namespace qv::i18n::internal {

// The texts of one language: entry i belongs to key i of CatalogKeys().
struct TableLanguage {
  std::string_view code;
  std::span<const std::string_view> texts;
};

// Every key, sorted in byte order.
std::span<const std::string_view> CatalogKeys();

// The languages in the order the generator was given them.
std::span<const TableLanguage> CatalogLanguages();

}  // namespace qv::i18n::internal
