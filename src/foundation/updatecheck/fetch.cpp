#include "foundation/updatecheck/fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "foundation/buildinfo/url.h"
#include "foundation/updatecheck/curl_handles.h"

namespace qv::buildinfo {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

using Easy = curl::Easy;
using Multi = curl::Multi;
using List = curl::List;
using curl::EnsureInitialized;

Error RequestError(const std::string& url, const Error& cause) {
  return Error::Wrap("buildinfo: GET " + url + ": " + cause.Text(), {cause});
}

Error TransportError(const std::string& url, std::string_view what) {
  return Error::New("buildinfo: GET " + url + ": " + std::string(what));
}

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where the body of one hop goes. Only a 200 answer is kept. A redirect's body
// is read and dropped (libcurl names the target only once the transfer ends),
// under the same cap; any other status stops the transfer at its first body
// byte, since nothing reads that body.
struct Sink {
  CURL* easy = nullptr;
  std::size_t cap = 0;
  std::size_t seen = 0;
  std::string body;
  bool too_large = false;
  bool skipped = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * count;
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200 && !IsFollowedRedirect(status)) {
    sink->skipped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (len > sink->cap - sink->seen) {
    sink->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink->seen += len;
  if (status == 200) sink->body.append(data, len);
  return len;
}

struct Hop {
  long status = 0;
  std::string body;
  std::optional<std::string> location;  // absolute; set for a redirect that names one
};

// One request and its answer, without following anything.
Result<Hop> RunHop(const Context& ctx, const Clock& clock, const std::string& url,
                   Deadline deadline, std::size_t cap) {
  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.Monotonic());
  if (remaining <= std::chrono::milliseconds::zero()) {
    return Fail(RequestError(url, ErrRequestTimeout()));
  }

  Easy easy(curl_easy_init());
  Multi multi(curl_multi_init());
  List headers(curl_slist_append(nullptr, "Accept: application/json"));
  if (!easy || !multi || !headers) return Fail(TransportError(url, "cannot create a request"));

  Sink sink;
  sink.easy = easy.get();
  sink.cap = cap;
  CURL* h = easy.get();
  const long timeout_ms =
      static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, remaining.count()));
  bool set_ok = true;
  auto set = [&](CURLoption opt, auto value) {
    set_ok = set_ok && curl_easy_setopt(h, opt, value) == CURLE_OK;
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Proxies from the environment apply as usual, but loopback never goes
  // through one.
  set(CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, &sink);
  if (!set_ok) return Fail(TransportError(url, "cannot configure the request"));

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return Fail(TransportError(url, "cannot start the request"));
  }
  // Declared after the handles, so it is gone before they are.
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), h};
  CURLM* m = multi.get();
  std::stop_callback wake(ctx.StopToken(), [m] { curl_multi_wakeup(m); });

  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      return Fail(TransportError(url, "transfer failed"));
    }
    if (running == 0) break;
    if (auto err = ctx.Err()) return Fail(RequestError(url, *err));
    if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      return Fail(TransportError(url, "transfer failed"));
    }
  }
  if (auto err = ctx.Err()) return Fail(RequestError(url, *err));

  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
  }

  if (sink.too_large) return Fail(RequestError(url, ErrBodyTooLarge()));
  if (result == CURLE_OPERATION_TIMEDOUT) return Fail(RequestError(url, ErrRequestTimeout()));
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.skipped)) {
    return Fail(TransportError(url, curl_easy_strerror(result)));
  }

  Hop hop;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
  hop.body = std::move(sink.body);
  if (IsFollowedRedirect(hop.status)) {
    char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
      hop.location = std::string(location);
    }
  }
  return hop;
}

}  // namespace

const Error& ErrTooManyRedirects() {
  static const Error err = Error::New("too many redirects");
  return err;
}

const Error& ErrRedirectLeavesOrigin() {
  static const Error err = Error::New("redirect leaves metadata origin");
  return err;
}

const Error& ErrRequestTimeout() {
  static const Error err = Error::New("buildinfo: update metadata request timed out");
  return err;
}

const Error& ErrBodyTooLarge() {
  static const Error err = Error::New("buildinfo: update metadata too large");
  return err;
}

Result<FetchResult> FetchJSON(const Context& ctx, const std::string& url,
                              const FetchPolicy& policy) {
  EnsureInitialized();
  const Clock& clock = policy.clock != nullptr ? *policy.clock : RealClock();
  const Deadline deadline = clock.Monotonic() + policy.timeout;
  std::string current = url;
  int redirects = 0;
  while (true) {
    auto hop = RunHop(ctx, clock, current, deadline, policy.max_body);
    if (!hop) return Fail(hop.error());
    // A redirect without a target is an answer like any other.
    if (!hop->location) return FetchResult{.status = hop->status, .body = std::move(hop->body)};

    const std::string& next = *hop->location;
    if (redirects >= policy.max_redirects) return Fail(RequestError(next, ErrTooManyRedirects()));
    auto parsed = ParseURL(next);
    if (!parsed) return Fail(RequestError(next, parsed.error()));
    if (parsed->Origin() != policy.origin) {
      return Fail(RequestError(next, ErrRedirectLeavesOrigin()));
    }
    ++redirects;
    current = next;
  }
}

}  // namespace qv::buildinfo
