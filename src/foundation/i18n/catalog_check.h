// The rules every window-text catalog of this product keeps, checked as one
// pass over all languages. The catalog test runs it on the compiled-in
// texts; a translator who edits catalog/*.json sees its findings there.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/i18n/catalog.h"

namespace qv::i18n {

// The keys whose text is the same in every language: they hold only
// placeholders, references and punctuation.
inline constexpr std::array<std::string_view, 6> kLanguageNeutralKeys = {
    "host.access.manage.joinedValue",
    "host.account.firmOwner",
    "host.app.title",
    "host.code.empty",
    "host.consent.approveWait",
    "host.file.progressNoTotal",
};

// Every problem found, one line each ("es: host.x: ..."), in a stable order;
// empty when the catalog keeps every rule:
//  - every language of the language list has texts, and all languages hold
//    the same keys, each beginning with "host.";
//  - no text is empty, starts or ends with white space, holds a control
//    character or two blanks in a row;
//  - placeholders are well formed ("{{name}}", name a word) and every key
//    has the same placeholder names in every language;
//  - references are well formed, every key holds the same references in
//    every language, each names a key of the same language, and no chain
//    of references comes back to where it started;
//  - quotation marks are the language's own (“…” in English, «…» in
//    Spanish, „…“ in German), paired, never the straight "; an ellipsis is
//    one character (…), never three dots; a dash between words is an en
//    dash (–), never a hyphen;
//  - exactly the kLanguageNeutralKeys have the same text in all languages;
//  - two keys have equal texts in one language exactly when they have equal
//    texts in every language, so that Retranslate finds the same meaning
//    whichever of them it matches;
//  - a plural key has its "_other" form and a form for every category its
//    language's rules can choose.
std::vector<std::string> CheckCatalog(const Catalog::TextsByLanguage& texts);

}  // namespace qv::i18n
