// The URL reading behind the service-origin rules: OriginFromWebSocket, the
// redirect policy of the update check and the official-download check all
// compare "scheme://host" texts, so they must split a URL the same way.
//
// The split follows the generic URI syntax the service's own tooling uses and
// keeps what the origin rules compare exactly as written: the host is not
// case-folded or normalised ("1.2.3" stays "1.2.3", "h:0080" keeps its port
// text), and the path is the raw path, percent escapes included. Malformed
// input (control characters, bad escapes, invalid host characters, a port
// that is not all digits, invalid user information) fails to parse.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::buildinfo {

struct URL {
  std::string scheme;        // lower case; empty when the text has none
  std::string opaque;        // what follows "scheme:" when it does not begin with "/"
  bool has_user = false;     // the authority has user information, even an empty one ("@h")
  std::string host;          // host and port as written, escapes decoded: "h", "h:8443", "[::1]:80"
  std::string path;          // raw path as written: "/ws", "/a%20b"
  std::string raw_query;     // text after the first "?"; empty for none and for a lone "?"
  bool force_query = false;  // the text ends in a lone "?"
  bool has_fragment = false;  // the text has a "#", even with nothing after it
  std::string fragment;       // text after the first "#", as written

  // A "?" or "#" anywhere, even with nothing after it.
  bool HasQueryOrFragment() const { return !raw_query.empty() || force_query || has_fragment; }

  // scheme + "://" + host: the origin this URL belongs to.
  std::string Origin() const { return scheme + "://" + host; }
};

// Splits raw into its parts, or fails with "invalid URL: <reason>".
Result<URL> ParseURL(std::string_view raw);

}  // namespace qv::buildinfo
