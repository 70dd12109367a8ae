// Masks secret-looking values in a log line before it enters the pipeline.
//
// The caller holds no lock: redaction runs before sink.mu is taken so a slow
// line never stalls other writers. The pattern table is compiled once, on
// first use, and only read afterwards, so Redact is safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qv::diaglog {

// The line with every credential, token, ICE secret, fingerprint and JSON web
// token value replaced by "<redacted>". The fifteen rules run in a fixed
// order, each on the previous one's output, each replacing every
// non-overlapping leftmost-first match.
std::string Redact(std::string_view line);

namespace internal {

// A case-insensitive pattern rewritten for byte-wise (Latin-1) matching so it
// still matches what Unicode simple case folding matches: the literal letters
// k and s also accept the UTF-8 spellings of KELVIN SIGN and LATIN SMALL
// LETTER LONG S. Exposed for tests.
std::string SpellUnicodeFolds(std::string_view pattern);

// Redact without the filter that skips rules which cannot match: every rule
// runs on every line. The filter must never change a result; tests compare.
std::string RedactEveryRule(std::string_view line);

}  // namespace internal
}  // namespace qv::diaglog
