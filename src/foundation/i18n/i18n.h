// Window texts: every text the host shows in its window, result pages and
// notices, looked up by its "host." key in the process catalog.
//
//   T("de", "host.access.join.confirmH1", {{"firm", name}})
//   TN("es", "host.preApproval.durationHours", 4)
//
// Lookups never fail: a key that no catalog holds comes back as the key, a
// placeholder without a value keeps its braces, and an unknown language
// gets the English texts and the "other" plural form. All functions are
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/i18n/catalog.h"
#include "foundation/i18n/languages.h"
#include "foundation/i18n/plural.h"

namespace qv::i18n {

// The rendered text of key in lang (Catalog::T of the process catalog).
std::string T(std::string_view lang, std::string_view key, const Params& params = {});

// The rendered plural form of key for count (Catalog::TN).
std::string TN(std::string_view lang, std::string_view key, std::int64_t count,
               const Params& params = {});

// A text already rendered in `from`, rendered again in `to`; texts that no
// key renders to (for example ones filled with caller parameters) come back
// unchanged (Catalog::Retranslate).
std::string Retranslate(std::string_view from, std::string_view to, std::string_view text);

}  // namespace qv::i18n
