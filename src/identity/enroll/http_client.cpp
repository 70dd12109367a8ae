#include "identity/enroll/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <stop_token>
#include <utility>

#include "core/format.h"
#include "foundation/updatecheck/curl_handles.h"

namespace qv::enroll {
namespace {

using Easy = curl::Easy;
using Multi = curl::Multi;
using List = curl::List;
using curl::EnsureInitialized;

struct Sink {
  std::size_t cap = 0;
  std::string body;
  bool capped = false;
};

// Keeps up to the cap and then stops the transfer: the rest is never read.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * count;
  const std::size_t room = sink->cap - sink->body.size();
  if (len > room) {
    sink->body.append(data, room);
    sink->capped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink->body.append(data, len);
  return len;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  Result<HttpAnswer> Post(const Context& ctx, const std::string& url, std::string_view content_type,
                          std::string_view body, std::size_t max_body) override {
    EnsureInitialized();
    if (auto err = ctx.Err()) return Fail(Errorf("Post %q: %w", url, *err));

    Easy easy(curl_easy_init());
    Multi multi(curl_multi_init());
    const std::string type_header = "Content-Type: " + std::string(content_type);
    List headers(curl_slist_append(nullptr, type_header.c_str()));
    // No "Expect: 100-continue" pause before the body.
    if (headers) {
      curl_slist* more = curl_slist_append(headers.get(), "Expect:");
      if (more == nullptr) headers.reset();
    }
    if (!easy || !multi || !headers) return Fail(Errorf("Post %q: cannot create a request", url));

    Sink sink;
    sink.cap = max_body;
    CURL* h = easy.get();
    const long timeout_ms = static_cast<long>(std::max<std::int64_t>(1, timeout_.count()));
    bool set_ok = true;
    auto set = [&](CURLoption opt, auto value) {
      set_ok = set_ok && curl_easy_setopt(h, opt, value) == CURLE_OK;
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, timeout_ms);
    set(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    set(CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    set(CURLOPT_WRITEFUNCTION, &OnBody);
    set(CURLOPT_WRITEDATA, &sink);
    if (!set_ok) return Fail(Errorf("Post %q: cannot configure the request", url));

    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
      return Fail(Errorf("Post %q: cannot start the request", url));
    }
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
        return Fail(Errorf("Post %q: transfer failed", url));
      }
      if (running == 0) break;
      if (auto err = ctx.Err()) return Fail(Failure(h, Errorf("Post %q: %w", url, *err)));
      if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        return Fail(Errorf("Post %q: transfer failed", url));
      }
    }
    if (auto err = ctx.Err()) return Fail(Failure(h, Errorf("Post %q: %w", url, *err)));

    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return Fail(Failure(h, Errorf("Post %q: request timed out after %v", url, timeout_)));
    }
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.capped)) {
      return Fail(Failure(h, Errorf("Post %q: %s", url, curl_easy_strerror(result))));
    }
    HttpAnswer answer;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(sink.body);
    return answer;
  }

 private:
  // Marks a failure that came after the status line as a failure to read
  // the answer.
  static Error Failure(CURL* h, Error err) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) return err;
    return Error::WithValue(err.Text(), AnswerReadFailure{}, {err});
  }

  const std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds timeout) {
  return std::make_shared<CurlClient>(timeout);
}

}  // namespace qv::enroll
