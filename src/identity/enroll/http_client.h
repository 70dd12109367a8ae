// The HTTP client of the enrollment requests: one JSON POST and its answer,
// with the answer's body capped while it arrives.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace qv::enroll {

// Each request's whole exchange, connection to last body byte.
inline constexpr std::chrono::seconds kRequestTimeout{15};

struct HttpAnswer {
  long status = 0;
  std::string body;  // at most the caller's cap; a longer body is cut there
};

// Carried by an error that happened after the answer's status line arrived,
// while its body was read.
struct AnswerReadFailure {};

// Blocking; safe to use from several threads at once.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // POSTs `body` with the given Content-Type and answers the status and at
  // most `max_body` bytes of the answer's body, whatever the status.
  // Failures: the context's end (an error that Is() its error), the time-out,
  // or the transport's error; those that arrive while reading the body carry
  // AnswerReadFailure. Redirects are answers like any other: never followed,
  // so a signed statement is never replayed to another address.
  virtual Result<HttpAnswer> Post(const Context& ctx, const std::string& url,
                                  std::string_view content_type, std::string_view body,
                                  std::size_t max_body) = 0;
};

// A libcurl client with `timeout` per request. TLS peers and host names are
// always verified; only http and https are spoken; loopback never goes
// through a proxy.
std::shared_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds timeout = kRequestTimeout);

// The same client, with the certificates of the PEM file `extra_trust_anchors`
// trusted beside the system's (a private deployment or the local service);
// an empty path adds none. A file that cannot be read or holds no
// certificate fails every request rather than falling back to the system's
// trust alone.
std::shared_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds timeout,
                                          const std::filesystem::path& extra_trust_anchors);

}  // namespace qv::enroll
