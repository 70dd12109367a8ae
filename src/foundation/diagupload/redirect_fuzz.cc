// libFuzzer entry point for the answers the diagnostics upload gets back:
// the response head and what the client makes of a redirect. The input's
// first byte picks the status from a table, the second the request's place
// in the chain and whether it was a PUT; the rest is the head, handed over
// line by line as libcurl does. The upload follows only a redirect that
// names a target on exactly the service's origin, within the chain's
// length, and repeats the PUT only for 307 and 308.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/buildinfo/url.h"
#include "foundation/diagupload/upload_client.h"

namespace qv::diagupload::fuzz {

inline constexpr long kStatuses[16] = {200, 201, 204, 301, 302, 303, 307, 308,
                                       300, 304, 305, 306, 100, 400, 404, 500};
inline constexpr std::string_view kScheme = "https";
inline constexpr std::string_view kHost = "diag.quorvane.com";
inline constexpr std::string_view kCurrent =
    "https://diag.quorvane.com/api/diagnostics/upload/u1?t=1";

inline int FuzzRedirect(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const long status = kStatuses[data[0] & 0x0f];
  const int requests = 1 + (data[1] & 0x7f) % kMaxChainRequests;
  const bool put = (data[1] & 0x80) == 0;
  std::string_view head(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::optional<std::string> location;
  while (!head.empty()) {
    const std::size_t end = head.find('\n');
    const std::size_t len = end == std::string_view::npos ? head.size() : end + 1;
    ReadHeadLine(head.substr(0, len), location);
    head.remove_prefix(len);
  }
  if (location && (location->starts_with(' ') || location->ends_with('\n'))) std::abort();

  const bool redirect =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  const auto next =
      FollowAnswer(std::string(kCurrent), put, requests, status, location, kScheme, kHost);
  if (!next) {
    const std::string& text = next.error().Text();
    if (!redirect || !location || location->empty() ||
        !(text.ends_with(": failed to parse Location header") ||
          Is(next.error(), ErrTooManyRedirects()) || Is(next.error(), ErrCrossOriginRedirect()))) {
      std::abort();
    }
    return 0;
  }
  if (!*next) {
    if (redirect && location && !location->empty()) std::abort();
    return 0;
  }
  const auto target = buildinfo::ParseURL((*next)->url);
  if (!redirect || requests >= kMaxChainRequests || !target || target->scheme != kScheme ||
      target->host != kHost || (*next)->put != (put && (status == 307 || status == 308))) {
    std::abort();
  }
  return 0;
}

}  // namespace qv::diagupload::fuzz

#ifndef QV_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::diagupload::fuzz::FuzzRedirect(data, size);
}
#endif
