#include "foundation/diagupload/upload_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "core/format.h"
#include "foundation/buildinfo/url.h"
#include "foundation/updatecheck/curl_handles.h"

namespace qv::diagupload {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

using Easy = curl::Easy;
using Multi = curl::Multi;
using List = curl::List;
using Url = curl::Url;
using CurlString = curl::String;
using curl::EnsureInitialized;

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A header value may hold any byte but the controls (tab excepted); a line
// feed would let the token write headers of its own.
bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What one hop saw of its answer.
struct Exchange {
  std::optional<std::string> location;  // of the last response head
  std::size_t drained = 0;
  bool drain_full = false;  // stopped reading at the cap
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * count;
  ReadHeadLine(std::string_view(data, len), ex->location);
  return len;
}

// Reads a little of the body and drops it; the rest is never read.
std::size_t OnBody(char*, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * count;
  if (len > kMaxDrainedBody - ex->drained) {
    ex->drained = kMaxDrainedBody;
    ex->drain_full = true;
    return CURL_WRITEFUNC_ERROR;
  }
  ex->drained += len;
  return len;
}

struct Hop {
  long status = 0;
  std::optional<std::string> location;
};

Error Transport(std::string_view method, const std::string& url, const Error& cause) {
  return Errorf("%s %q: %w", method, url, cause);
}

Error Transport(std::string_view method, const std::string& url, std::string_view what) {
  return Error::New(Sprintf("%s %q: %s", method, url, what));
}

Result<Hop> RunHop(std::stop_token stop, const Clock& clock, const std::string& url, bool put,
                   std::string_view body, curl_slist* headers, Deadline deadline,
                   const std::string& extra_trust_anchors) {
  const std::string_view method = put ? "Put" : "Get";
  if (stop.stop_requested()) return Fail(Transport(method, url, ErrCanceled()));
  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.Monotonic());
  if (remaining <= std::chrono::milliseconds::zero()) {
    return Fail(Transport(method, url, ErrRequestTimeout()));
  }

  Easy easy(curl_easy_init());
  Multi multi(curl_multi_init());
  if (!easy || !multi) return Fail(Transport(method, url, "cannot create a request"));

  Exchange ex;
  CURL* h = easy.get();
  const long timeout_ms = static_cast<long>(std::max<std::int64_t>(1, remaining.count()));
  bool set_ok = true;
  auto set = [&](CURLoption opt, auto value) {
    set_ok = set_ok && curl_easy_setopt(h, opt, value) == CURLE_OK;
  };
  set(CURLOPT_URL, url.c_str());
  if (put) {
    set(CURLOPT_CUSTOMREQUEST, "PUT");
    set(CURLOPT_POSTFIELDS, body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!extra_trust_anchors.empty()) {
    // The file adds to the system's anchors, which stay in their folder.
    set(CURLOPT_CAINFO, extra_trust_anchors.c_str());
    set(CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Proxies from the environment apply as usual, but loopback never goes
  // through one.
  set(CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, &ex);
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, &ex);
  if (!set_ok) return Fail(Transport(method, url, "cannot configure the request"));

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return Fail(Transport(method, url, "cannot start the request"));
  }
  // Declared after the handles, so it runs before they are freed.
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), h};
  CURLM* m = multi.get();
  std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });

  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      return Fail(Transport(method, url, "transfer failed"));
    }
    if (running == 0) break;
    if (stop.stop_requested()) return Fail(Transport(method, url, ErrCanceled()));
    if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      return Fail(Transport(method, url, "transfer failed"));
    }
  }

  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
  }
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return Fail(Transport(method, url, ErrRequestTimeout()));
  }
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && ex.drain_full)) {
    return Fail(Transport(method, url, curl_easy_strerror(result)));
  }

  Hop hop;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
  hop.location = std::move(ex.location);
  return hop;
}

// The absolute URL a Location names, resolved against the URL that answered.
std::optional<std::string> Resolve(const std::string& base, const std::string& location) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) {
    return std::nullopt;
  }
  return std::string(CurlString(out).get());
}

}  // namespace

const Error& ErrTooManyRedirects() {
  static const Error err = Error::New("diagupload: stopped after 10 redirects");
  return err;
}

const Error& ErrCrossOriginRedirect() {
  static const Error err = Error::New("diagupload: refusing cross-origin redirect");
  return err;
}

const Error& ErrRequestTimeout() {
  static const Error err = Error::New("diagupload: request timed out");
  return err;
}

const Error& ErrCanceled() {
  static const Error err = Error::New("diagupload: upload canceled");
  return err;
}

const Error& ErrInvalidTokenHeader() {
  static const Error err = Error::New("diagupload: invalid upload token");
  return err;
}

UploadClient::UploadClient(std::string origin_scheme, std::string origin_host,
                           std::chrono::milliseconds timeout, const Clock& clock,
                           std::string extra_trust_anchors)
    : origin_scheme_(std::move(origin_scheme)),
      origin_host_(std::move(origin_host)),
      timeout_(timeout),
      clock_(clock),
      extra_trust_anchors_(std::move(extra_trust_anchors)) {}

Result<long> UploadClient::Put(std::stop_token stop, const std::string& url, std::string_view body,
                               std::string_view token) const {
  EnsureInitialized();
  if (!ValidHeaderValue(token)) return Fail(Transport("Put", url, ErrInvalidTokenHeader()));

  const std::string token_line = std::string(kTokenHeader) + ": " + std::string(token);
  List headers(curl_slist_append(nullptr, "Content-Type: application/gzip"));
  // No "Expect: 100-continue" pause before the body.
  for (const char* line : {token_line.c_str(), "Expect:"}) {
    if (headers && curl_slist_append(headers.get(), line) == nullptr) headers.reset();
  }
  if (!headers) return Fail(Transport("Put", url, "cannot create a request"));

  const Deadline deadline = clock_.Monotonic() + timeout_;
  std::string current = url;
  bool put = true;
  for (int requests = 1;; ++requests) {
    auto hop =
        RunHop(stop, clock_, current, put, body, headers.get(), deadline, extra_trust_anchors_);
    if (!hop) return Fail(hop.error());
    auto next = FollowAnswer(current, put, requests, hop->status, hop->location, origin_scheme_,
                             origin_host_);
    if (!next) return Fail(next.error());
    if (!*next) return hop->status;
    put = (*next)->put;
    current = std::move((*next)->url);
  }
}

void ReadHeadLine(std::string_view line, std::optional<std::string>& location) {
  if (line.starts_with("HTTP/")) {
    location.reset();  // a new response head (after an interim 1xx)
  } else if (StartsWithFold(line, "location:")) {
    location = std::string(TrimOWS(line.substr(9)));
  }
}

Result<std::optional<NextRequest>> FollowAnswer(const std::string& current, bool put, int requests,
                                                long status,
                                                const std::optional<std::string>& location,
                                                std::string_view origin_scheme,
                                                std::string_view origin_host) {
  // A redirect without a target is an answer like any other.
  if (!IsRedirect(status) || !location || location->empty()) return std::nullopt;

  const std::string_view method = put ? "Put" : "Get";
  auto next = Resolve(current, *location);
  if (!next) return Fail(Transport(method, current, "failed to parse Location header"));
  if (requests >= kMaxChainRequests) return Fail(Transport(method, *next, ErrTooManyRedirects()));
  auto parsed = buildinfo::ParseURL(*next);
  if (!parsed || parsed->scheme != origin_scheme || parsed->host != origin_host) {
    return Fail(Transport(method, *next, ErrCrossOriginRedirect()));
  }
  // 301, 302 and 303 turn the upload into a plain GET, as browsers and
  // common clients do; 307 and 308 ask for the same request again.
  return NextRequest{.url = std::move(*next), .put = put && (status == 307 || status == 308)};
}

}  // namespace qv::diagupload
