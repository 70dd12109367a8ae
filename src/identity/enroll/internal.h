// Steps shared by the enrollment flow and the other requests of the package;
// not for use outside it. Declared here so that tests can reach them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "foundation/buildinfo/url.h"
#include "identity/enroll/http_client.h"
#include "identity/enroll/types.h"

namespace qv::enroll::internal {

// The service's own origins (settings): a browser URL from the default
// service must point at its web app exactly.
inline constexpr std::string_view kDefaultAPIOrigin = "https://api.quorvane.com";
inline constexpr std::string_view kDefaultWebAppOrigin = "https://app.quorvane.com";

// The answer body is read up to this many bytes; the rest is cut.
inline constexpr std::size_t kMaxAnswerBytes = 65536;

// The endpoint paths on the API base.
inline constexpr std::string_view kPathEnrollStart = "/api/host/enroll/start";
inline constexpr std::string_view kPathEnrollFinish = "/api/host/enroll/finish";
inline constexpr std::string_view kPathEnrollDecline = "/api/host/enroll/decline";
inline constexpr std::string_view kPathEnrollComplete = "/api/host/enroll/complete";
inline constexpr std::string_view kPathUnenroll = "/api/host/unenroll";
inline constexpr std::string_view kPathRotateStart = "/api/host/rotate/start";
inline constexpr std::string_view kPathRotate = "/api/host/rotate";

// scheme + "://" + host of the signaling URL, with ws mapped to http and wss
// to https. ErrBadServerURL for an unparsable URL, one without a host or
// with user information; ErrBadServerURLScheme for any other scheme.
Result<std::string> APIBase(std::string_view server_url);

// Whether the service's sign-in URL may be opened: see the checks in the
// definition. The origins default to the service's settings.
bool BrowserURLAllowed(std::string_view api_base, const buildinfo::URL& u,
                       std::string_view enroll_id,
                       std::string_view default_api_origin = kDefaultAPIOrigin,
                       std::string_view default_web_app_origin = kDefaultWebAppOrigin);

// POSTs `body` (compact JSON) and answers the parsed 2xx body. Failures:
// "enroll: %w" (transport), "enroll: read answer: %w", "enroll: bad answer:
// %w" (a 2xx body that is not JSON), a ServerError for any other status.
// The request body is cleansed once sent, as it may carry secrets.
Result<json::Value> Post(const Context& ctx, HttpClient& client, const std::string& url,
                         std::string body);

// As Post, but any 2xx answer succeeds whatever its body.
Result<void> PostNoBody(const Context& ctx, HttpClient& client, const std::string& url,
                        std::string body);

// "enroll: bad answer: %w".
Error BadAnswer(const Error& cause);

// Reads the finish (and rotation start) answer into an Owner without pin;
// the reader's type error as a bad answer.
Result<Owner> DecodeOwnerAnswer(const json::Value& answer);
// Reads a completion answer.
Result<EnrollResult> DecodeResultAnswer(const json::Value& answer);

// The start answer: the enrollment's id, the sign-in URL to open (without
// the state yet) and the seconds the service gives the browser (0 when
// absent).
struct StartAnswer {
  std::string enroll_id;
  std::string browser_url;
  std::int64_t expires_in = 0;
};
// Reads the start answer; the reader's type error as a bad answer, and
// ErrBadBrowserURL unless BrowserURLAllowed accepts the URL for `api_base`.
Result<StartAnswer> DecodeStartAnswer(const json::Value& answer, std::string_view api_base);

}  // namespace qv::enroll::internal
