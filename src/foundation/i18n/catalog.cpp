#include "foundation/i18n/catalog.h"

#include <array>
#include <utility>

#include "foundation/i18n/catalog_tables.h"
#include "foundation/i18n/text_util.h"

namespace qv::i18n {
namespace {

// Languages tried after the requested one. There are no "ru" texts in this
// build, but the chain keeps its place so that a catalog with them works.
constexpr std::array<std::string_view, 2> kFallbackChain = {"ru", "en"};

Catalog::TextsByLanguage BuiltinTexts() {
  Catalog::TextsByLanguage texts;
  const auto keys = internal::CatalogKeys();
  for (const internal::TableLanguage& language : internal::CatalogLanguages()) {
    Catalog::Texts& by_key = texts[std::string(language.code)];
    for (std::size_t i = 0; i < keys.size() && i < language.texts.size(); ++i) {
      by_key.emplace(std::string(keys[i]), std::string(language.texts[i]));
    }
  }
  return texts;
}

// A text found and not empty; an empty text counts as missing.
bool Usable(const std::optional<std::string_view>& text) {
  return text.has_value() && !text->empty();
}

// Fills "{{name}}" placeholders whose name has a value; others stay exactly
// as written, and so do unterminated ones.
std::string FillPlaceholders(std::string_view text, const Params& vars) {
  std::string out;
  out.reserve(text.size());
  ScanMarkers(
      text, kPlaceholderOpen, kPlaceholderClose, [&](std::string_view piece) { out += piece; },
      [&](std::string_view name, std::string_view whole) {
        if (auto it = vars.find(name); it != vars.end()) {
          out += it->second;
        } else {
          out += whole;
        }
      });
  return out;
}

}  // namespace

Catalog::Catalog(TextsByLanguage texts, std::vector<BrandRow> brand)
    : texts_(std::move(texts)), brand_(std::move(brand)) {}

const Catalog& Catalog::Builtin() {
  // Never destroyed: threads that outlive main's return may still render.
  static const Catalog* const catalog = new Catalog(BuiltinTexts());
  return *catalog;
}

bool Catalog::HasLanguage(std::string_view lang) const { return texts_.contains(lang); }

std::optional<std::string_view> Catalog::Lookup(std::string_view lang, std::string_view key) const {
  auto find_in = [&](std::string_view code) -> std::optional<std::string_view> {
    auto language = texts_.find(code);
    if (language == texts_.end()) return std::nullopt;
    auto text = language->second.find(key);
    if (text == language->second.end()) return std::nullopt;
    return std::string_view(text->second);
  };
  if (auto text = find_in(lang)) return text;
  for (std::string_view code : kFallbackChain) {
    if (auto text = find_in(code)) return text;
  }
  return std::nullopt;
}

Params Catalog::BrandVariables(std::string_view lang) const {
  const BrandRow* row = nullptr;
  for (const BrandRow& candidate : brand_) {
    if (candidate.code == lang) row = &candidate;
  }
  if (row == nullptr) {
    for (const BrandRow& candidate : brand_) {
      if (candidate.code == "en") row = &candidate;
    }
  }
  const std::string name(kProductName);
  Params vars = {
      {"productName", name},
      {"productShortName", name},
      {"companyName", name},
      {"siteName", name},
  };
  if (row != nullptr) {
    vars["productTagline"] = row->tagline;
    vars["appDisplayName"] = row->display_name;
    vars["companyLegalName"] = row->legal_name;
  }
  return vars;
}

Params Catalog::Variables(std::string_view lang, const Params& params) const {
  Params vars = BrandVariables(lang);
  for (const auto& [name, value] : params) vars.insert_or_assign(name, value);
  return vars;
}

std::string Catalog::T(std::string_view lang, std::string_view key, const Params& params) const {
  const auto text = Lookup(lang, key);
  if (!Usable(text)) return std::string(key);
  return Render(lang, key, *text, Variables(lang, params), 0);
}

std::string Catalog::TN(std::string_view lang, std::string_view key, std::int64_t count,
                        const Params& params) const {
  const std::string base(key);
  auto text = Lookup(lang, base + "_" + std::string(Plural(lang, count)));
  if (!Usable(text)) text = Lookup(lang, base + "_other");
  if (!Usable(text)) text = Lookup(lang, base);
  if (!Usable(text)) return base;
  Params vars = Variables(lang, params);
  vars.insert_or_assign("count", std::to_string(count));
  // References inside a plural form resolve from the base key.
  return Render(lang, key, *text, vars, 0);
}

std::string Catalog::Retranslate(std::string_view from, std::string_view to,
                                 std::string_view text) const {
  if (from == to || text.empty()) return std::string(text);
  auto source = texts_.find(from);
  if (source == texts_.end()) return std::string(text);

  const std::string* match = nullptr;
  for (const auto& [key, raw] : source->second) {
    if (raw == text) {
      match = &key;
      break;
    }
  }
  if (match == nullptr) {
    for (const auto& [key, raw] : source->second) {
      if (T(from, key) == text) {
        match = &key;
        break;
      }
    }
  }
  if (match == nullptr || !Lookup(to, *match).has_value()) return std::string(text);
  return T(to, *match);
}

std::string Catalog::Render(std::string_view lang, std::string_view key, std::string_view text,
                            const Params& vars, int depth) const {
  if (depth > kMaxNestingDepth) return std::string(text);
  std::string expanded;
  expanded.reserve(text.size());
  ScanMarkers(
      text, kReferenceOpen, kReferenceClose, [&](std::string_view piece) { expanded += piece; },
      [&](std::string_view reference, std::string_view /*whole*/) {
        const std::string target = ReferenceKey(key, reference);
        const auto nested = Lookup(lang, target);
        if (Usable(nested)) {
          expanded += Render(lang, target, *nested, vars, depth + 1);
        } else {
          expanded += reference;
        }
      });
  return FillPlaceholders(expanded, vars);
}

}  // namespace qv::i18n
