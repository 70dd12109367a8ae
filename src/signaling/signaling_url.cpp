#include "signaling/signaling_url.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "core/format.h"

namespace qv::signaling {

namespace asio = boost::asio;

Result<SignalingEndpoint> ParseSignalingURL(std::string_view url) {
  constexpr std::string_view kScheme = "wss://";
  if (!url.starts_with(kScheme)) return Fail(Errorf("websocket: not a wss URL"));
  std::string_view rest = url.substr(kScheme.size());
  for (const char c : rest) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '#' || c == '@' || c == '\\') {
      return Fail(Errorf("websocket: malformed signaling URL"));
    }
  }
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return Fail(Errorf("websocket: signaling URL has no path"));
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view target = rest.substr(slash);
  constexpr std::string_view kPath = "/ws";
  if (!target.starts_with(kPath) || (target.size() > kPath.size() && target[kPath.size()] != '/' &&
                                     target[kPath.size()] != '?')) {
    return Fail(Errorf("websocket: signaling URL path is not /ws"));
  }

  SignalingEndpoint out;
  out.host_header = std::string(authority);
  out.target = std::string(target);
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("websocket: malformed signaling URL"));
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Errorf("websocket: malformed signaling URL"));
      port = after.substr(1);
      if (port.empty()) return Fail(Errorf("websocket: signaling URL has an empty port"));
    }
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(out.host, ec);
    if (ec || !address.is_v6()) return Fail(Errorf("websocket: malformed signaling URL"));
  } else {
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return Fail(Errorf("websocket: signaling URL has an empty port"));
    }
  }
  if (out.host.empty()) return Fail(Errorf("websocket: signaling URL has no host"));
  if (port.empty()) {
    out.port = "443";
  } else {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      return Fail(Errorf("websocket: invalid port %q in signaling URL", port));
    }
    out.port = std::string(port);
  }
  return out;
}

}  // namespace qv::signaling
