// libFuzzer entry point for the loopback enrollment callback: while
// enrollment runs, any local process or web page can send it a request. The
// input is what arrives on a connection; the head is cut and parsed as the
// server does, then answered by a handler with a fixed port and state.
// Something is handed to the waiting flow only with a 200 answer to GET
// "/enrolled" on the right Host with the right state, and what is handed is
// exactly what the query says; answers come from a fixed set and never
// carry any part of the request.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "identity/enroll/loopback.h"

namespace qv::enroll::fuzz {

inline constexpr int kPort = 41234;
inline constexpr std::string_view kState = "c3RhdGUtb2YtdGhpcy1ydW4";

inline std::string PageText(PageResult result) {
  switch (result) {
    case PageResult::kDone:
      return "<p>done</p>";
    case PageResult::kCancelled:
      return "<p>cancelled</p>";
    case PageResult::kRefused:
      return "<p>refused</p>";
  }
  return "<p>?</p>";
}

inline bool KnownHeader(const std::pair<std::string, std::string>& h) {
  static const std::set<std::pair<std::string, std::string>> kHeaders = {
      {"Content-Type", "text/plain; charset=utf-8"},
      {"Content-Type", "text/html; charset=utf-8"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy", std::string(kPageCSP)},
  };
  return kHeaders.contains(h);
}

inline int FuzzCallback(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t end = HeadEnd(in);
  if (end == std::string_view::npos) return 0;
  if (end > in.size()) std::abort();
  auto request = ParseHead(in.substr(0, end));
  if (!request) return 0;
  if (request->method.empty() || request->target.empty()) std::abort();

  auto slot = std::make_shared<CallbackSlot>();
  const CallbackHandler handler(kPort, std::string(kState), PageText, slot);
  const HttpReply reply = handler.Handle(*request);
  for (const auto& h : reply.headers) {
    if (!KnownHeader(h)) std::abort();
  }
  const std::optional<Callback> handed = slot->Wait(RealClock(), std::stop_token(), {});

  const std::string_view target = request->target;
  const std::size_t qmark = target.find('?');
  const std::string_view query =
      qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);
  switch (reply.status) {
    case 404:
      if (handed || reply.body != "404 page not found\n") std::abort();
      return 0;
    case 400:
      if (handed || reply.body != PageText(PageResult::kRefused)) std::abort();
      return 0;
    case 200:
      break;
    default:
      std::abort();
  }
  if (!handed || request->method != "GET" || target.substr(0, qmark) != kCallbackPath ||
      request->host != "127.0.0.1:" + std::to_string(kPort) ||
      FirstQueryValue(query, "s") != kState) {
    std::abort();
  }
  if (handed->cancelled) {
    if (!handed->code.empty() || handed->pin || FirstQueryValue(query, "error") != "cancelled" ||
        reply.body != PageText(PageResult::kCancelled)) {
      std::abort();
    }
    return 0;
  }
  const FirmPinParse pin = ParseFirmPin(FirstQueryValue(query, "jf"), FirstQueryValue(query, "js"),
                                        FirstQueryValue(query, "jh"), FirstQueryValue(query, "jn"));
  if (handed->code.size() != 43 || handed->code != FirstQueryValue(query, "code") ||
      !pin.acceptable || handed->pin != pin.pin || reply.body != PageText(PageResult::kDone)) {
    std::abort();
  }
  return 0;
}

}  // namespace qv::enroll::fuzz

#ifndef QV_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::enroll::fuzz::FuzzCallback(data, size);
}
#endif
