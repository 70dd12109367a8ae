// The HTTP side of the diagnostics upload: one PUT of the compressed log to
// the service's own origin, with the redirect rule of the uploader.
//
// libcurl never follows a redirect itself (the token header must not travel
// anywhere but the origin); each hop is examined here. A redirect is followed
// while the chain holds fewer than 10 requests and only to exactly the
// origin's scheme and host (with port): 301, 302 and 303 continue as a GET
// without body, 307 and 308 repeat the PUT with its body. TLS peers and host
// names are always verified against the system's CA store, and only http and
// https are spoken.
//
// Blocking; Put may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace qv::diagupload {

// "diagupload: stopped after 10 redirects".
const Error& ErrTooManyRedirects();
// "diagupload: refusing cross-origin redirect".
const Error& ErrCrossOriginRedirect();
// "diagupload: request timed out": the client's time limit passed.
const Error& ErrRequestTimeout();
// "diagupload: upload canceled": the stop token was triggered.
const Error& ErrCanceled();
// "diagupload: invalid upload token": the token cannot be sent as a header
// value (it holds a control character other than tab).
const Error& ErrInvalidTokenHeader();

inline constexpr std::string_view kTokenHeader = "X-Quorvane-Upload-Token";
inline constexpr std::size_t kMaxDrainedBody = 4096;
inline constexpr int kMaxChainRequests = 10;

// Reads one line of a response head as it arrives into the Location it
// names: a status line forgets an earlier head's (after an interim 1xx), a
// "Location:" header (any case) sets it, trimmed of blanks and line end.
void ReadHeadLine(std::string_view line, std::optional<std::string>& location);

// The request that follows an answer.
struct NextRequest {
  std::string url;   // absolute, on the origin
  bool put = false;  // false: a GET without body
};

// What follows an answer of `status` with `location` (from ReadHeadLine) to
// the request `current`, the chain's request number `requests` (from 1),
// sent as a PUT when `put`: none when the answer is final (not a redirect,
// or one without a target), else the redirect's target resolved against
// `current`. Errors: "failed to parse Location header", ErrTooManyRedirects
// once the chain holds kMaxChainRequests, ErrCrossOriginRedirect unless the
// target's scheme and host (with port) are exactly the origin's.
Result<std::optional<NextRequest>> FollowAnswer(const std::string& current, bool put, int requests,
                                                long status,
                                                const std::optional<std::string>& location,
                                                std::string_view origin_scheme,
                                                std::string_view origin_host);

class UploadClient {
 public:
  // `origin_scheme` and `origin_host` are what every redirect target must
  // match exactly; `timeout` bounds one Put as a whole, every hop included,
  // measured on `clock`.
  // `extra_trust_anchors`: a PEM file of anchors trusted besides the
  // system's (the build's signaling CA, as the signaling client adds it);
  // empty: the system's alone.
  UploadClient(std::string origin_scheme, std::string origin_host,
               std::chrono::milliseconds timeout, const Clock& clock,
               std::string extra_trust_anchors = {});

  // PUTs `body` to `url` with Content-Type "application/gzip" and the token
  // header, and returns the final answer's status. At most kMaxDrainedBody
  // bytes of each answer's body are read (and dropped). Errors: the ones
  // above, or the transport's; the token is never part of an error's text.
  Result<long> Put(std::stop_token stop, const std::string& url, std::string_view body,
                   std::string_view token) const;

 private:
  std::string origin_scheme_;
  std::string origin_host_;
  std::chrono::milliseconds timeout_;
  const Clock& clock_;
  std::string extra_trust_anchors_;
};

}  // namespace qv::diagupload
