// The one HTTP exchange of the update check: a GET for JSON metadata under a
// strict policy that libcurl alone cannot express. libcurl never follows a
// redirect itself; each hop is examined here and followed only while it stays
// on the metadata origin and within the redirect budget. The body is capped
// while it arrives, so an oversized answer aborts the transfer instead of
// being read to the end. TLS peers and host names are always verified against
// the system's CA store, and only http and https are spoken.
//
// Blocking; runs on the caller's thread. Stateless, so any thread may fetch.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace qv::buildinfo {

struct FetchPolicy {
  // Whole exchange: connection, every redirect hop and the body.
  std::chrono::milliseconds timeout{5000};
  int max_redirects = 2;
  // Bodies above this many bytes fail with ErrBodyTooLarge.
  std::size_t max_body = 16384;
  // scheme + "://" + host that every redirect must stay on.
  std::string origin;
  // Measures the timeout; RealClock() when null.
  const Clock* clock = nullptr;
};

struct FetchResult {
  long status = 0;
  std::string body;  // read only for status 200; empty otherwise
};

// "too many redirects": a redirect beyond FetchPolicy::max_redirects.
const Error& ErrTooManyRedirects();
// "redirect leaves metadata origin".
const Error& ErrRedirectLeavesOrigin();
// "buildinfo: update metadata request timed out": FetchPolicy::timeout passed.
const Error& ErrRequestTimeout();
// "buildinfo: update metadata too large".
const Error& ErrBodyTooLarge();

// GETs `url` with "Accept: application/json". Fails with the errors above,
// with an error wrapping ctx.Err() when ctx ends first (cancellation is
// prompt: it wakes the transfer), or with a transport error.
Result<FetchResult> FetchJSON(const Context& ctx, const std::string& url,
                              const FetchPolicy& policy);

}  // namespace qv::buildinfo
