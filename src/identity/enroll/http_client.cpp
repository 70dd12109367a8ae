#include "identity/enroll/http_client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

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

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

// Extra trust anchors, read once; added to each connection's store after the
// system's, so they widen the trust and never replace it.
class TrustAnchors {
 public:
  static Result<std::shared_ptr<const TrustAnchors>> Read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Fail(Errorf("enroll: trust anchors %s: cannot read the file", file.string()));
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto anchors = std::make_shared<TrustAnchors>();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    while (bio) {
      CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!cert) break;
      anchors->certs_.push_back(std::move(cert));
    }
    if (anchors->certs_.empty()) {
      return Fail(Errorf("enroll: trust anchors %s: no certificate in the file", file.string()));
    }
    return std::shared_ptr<const TrustAnchors>(std::move(anchors));
  }

  bool AddTo(SSL_CTX* ctx) const {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (store == nullptr) return false;
    for (const auto& cert : certs_) {
      // A certificate the store already holds is an error here and harmless.
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        const unsigned long err = ERR_peek_last_error();
        if (ERR_GET_REASON(err) != X509_R_CERT_ALREADY_IN_HASH_TABLE) return false;
      }
      ERR_clear_error();
    }
    return true;
  }

 private:
  std::vector<CertPtr> certs_;
};

CURLcode AddAnchors(CURL*, void* ssl_ctx, void* user) {
  const auto* anchors = static_cast<const TrustAnchors*>(user);
  return anchors->AddTo(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  CurlClient(std::chrono::milliseconds timeout, Result<std::shared_ptr<const TrustAnchors>> anchors)
      : timeout_(timeout), anchors_(std::move(anchors)) {}

  Result<HttpAnswer> Post(const Context& ctx, const std::string& url, std::string_view content_type,
                          std::string_view body, std::size_t max_body) override {
    EnsureInitialized();
    if (auto err = ctx.Err()) return Fail(Errorf("Post %q: %w", url, *err));
    if (!anchors_) return Fail(Errorf("Post %q: %w", url, anchors_.error()));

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
    if (*anchors_) {
      // The system's store is loaded before this runs; a cached store would
      // carry the anchors to requests that never asked for them.
      set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
      set(CURLOPT_SSL_CTX_FUNCTION, &AddAnchors);
      set(CURLOPT_SSL_CTX_DATA, const_cast<TrustAnchors*>(anchors_->get()));
    }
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
  // Null: the system's trust alone; an error: the named file was unusable.
  const Result<std::shared_ptr<const TrustAnchors>> anchors_ =
      std::shared_ptr<const TrustAnchors>();
};

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds timeout) {
  return std::make_shared<CurlClient>(timeout);
}

std::shared_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds timeout,
                                          const std::filesystem::path& extra_trust_anchors) {
  if (extra_trust_anchors.empty()) return NewHttpClient(timeout);
  return std::make_shared<CurlClient>(timeout, TrustAnchors::Read(extra_trust_anchors));
}

}  // namespace qv::enroll
