// libFuzzer entry point for the service's answers to the enrollment
// requests (start, finish, completion, removal and rotation). The input's
// first byte picks the status from a table and the service (the default one
// or a self-hosted one); the rest is the body, handed over by a client that
// caps it as the real one does. A 2xx answer is read by every decoder of
// the package; any other is a refusal that carries its status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/format.h"
#include "identity/enroll/api.h"
#include "identity/enroll/errors.h"
#include "identity/enroll/internal.h"

namespace qv::enroll::fuzz {

inline constexpr long kStatuses[16] = {200, 201, 204, 299, 300, 302, 400, 401,
                                       403, 404, 409, 429, 500, 199, 100, 600};

// Answers every request with one status and body.
class ScriptedClient final : public HttpClient {
 public:
  ScriptedClient(long status, std::string_view body) : status_(status), body_(body) {}
  Result<HttpAnswer> Post(const Context&, const std::string&, std::string_view, std::string_view,
                          std::size_t max_body) override {
    return HttpAnswer{.status = status_, .body = std::string(body_.substr(0, max_body))};
  }

 private:
  long status_;
  std::string_view body_;
};

inline bool IsBadAnswer(const Error& err) { return err.Text().starts_with("enroll: bad answer: "); }

inline int FuzzAnswer(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const long status = kStatuses[data[0] & 0x0f];
  const std::string api_base =
      (data[0] & 0x10) != 0 ? "http://127.0.0.1:8080" : std::string(internal::kDefaultAPIOrigin);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool success = status >= 200 && status <= 299;
  ScriptedClient client(status, body);
  const std::string url = api_base + std::string(internal::kPathEnrollStart);

  const auto no_body = internal::PostNoBody(Context::Background(), client, url, "{}");
  const auto answer = internal::Post(Context::Background(), client, url, "{}");
  if (no_body.has_value() != success || (!success && answer.has_value())) std::abort();
  if (!success) {
    for (const Error& err : {no_body.error(), answer.error()}) {
      const ServerError* refusal = As<ServerError>(err);
      if (refusal == nullptr || refusal->status != status ||
          err.Text() != Sprintf("enroll: server refused (%d %s)", status, refusal->code) ||
          Permanent(err) != (status == 400 || status == 401 || status == 404)) {
        std::abort();
      }
    }
    return 0;
  }
  if (!answer) {
    if (!IsBadAnswer(answer.error()) || As<ServerError>(answer.error()) != nullptr) std::abort();
    return 0;
  }

  if (auto start = internal::DecodeStartAnswer(*answer, api_base); start) {
    auto u = buildinfo::ParseURL(start->browser_url);
    if (start->enroll_id.empty() || !u || u->HasQueryOrFragment() || u->has_user ||
        (u->scheme != "https" && u->scheme != "http")) {
      std::abort();
    }
  } else if (!IsBadAnswer(start.error()) && !Is(start.error(), ErrBadBrowserURL())) {
    std::abort();
  }
  if (auto owner = internal::DecodeOwnerAnswer(*answer); !owner && !IsBadAnswer(owner.error())) {
    std::abort();
  }
  if (auto result = internal::DecodeResultAnswer(*answer);
      !result && !IsBadAnswer(result.error())) {
    std::abort();
  }
  return 0;
}

}  // namespace qv::enroll::fuzz

#ifndef QV_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::enroll::fuzz::FuzzAnswer(data, size);
}
#endif
