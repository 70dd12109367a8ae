#include "foundation/i18n/i18n.h"

namespace qv::i18n {

std::string T(std::string_view lang, std::string_view key, const Params& params) {
  return Catalog::Builtin().T(lang, key, params);
}

std::string TN(std::string_view lang, std::string_view key, std::int64_t count,
               const Params& params) {
  return Catalog::Builtin().TN(lang, key, count, params);
}

std::string Retranslate(std::string_view from, std::string_view to, std::string_view text) {
  return Catalog::Builtin().Retranslate(from, to, text);
}

}  // namespace qv::i18n
