#include "rtc/ice/candidate.h"

#include <arpa/inet.h>

#include <charconv>
#include <vector>

#include "core/format.h"

namespace qv::rtc::ice {
namespace {

// Longer lines than this are not candidates anyone sends; refusing them early
// keeps a hostile peer from making us split megabytes.
constexpr size_t kMaxLineLength = 1024;
constexpr size_t kMaxFoundation = 32;

Result<CandidateLine> RefuseCandidate(std::string_view why) {
  return Fail(Errorf("ice: bad remote candidate: %s", std::string(why)));
}

bool IsIceChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

template <class T>
std::optional<T> ParseNumber(std::string_view text, uint64_t max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return static_cast<T>(value);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsAddressLiteral(const std::string& s) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, s.c_str(), &v4) == 1 || inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

bool IsMdnsName(std::string_view s) {
  if (s.size() <= 6 || s.size() > 255) return false;
  if (Lower(s.substr(s.size() - 6)) != ".local") return false;
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

Result<CandidateLine> ParseCandidateLine(std::string_view text) {
  if (text.size() > kMaxLineLength) return RefuseCandidate("line too long");
  if (text.starts_with("a=")) text.remove_prefix(2);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  if (!text.starts_with("candidate:")) return RefuseCandidate("no candidate: prefix");
  text.remove_prefix(10);

  std::vector<std::string_view> tokens;
  while (!text.empty()) {
    const size_t sp = text.find(' ');
    const std::string_view token = text.substr(0, sp);
    if (token.empty()) return RefuseCandidate("empty field");
    tokens.push_back(token);
    if (sp == std::string_view::npos) break;
    text.remove_prefix(sp + 1);
    if (text.empty()) return RefuseCandidate("trailing blank");
  }
  if (tokens.size() < 8) return RefuseCandidate("too few fields");
  // The fixed part is followed by name/value pairs (raddr, rport, tcptype,
  // generation, ufrag, network-id, network-cost, ...).
  if ((tokens.size() - 8) % 2 != 0) return RefuseCandidate("odd extension field");

  CandidateLine line;
  if (tokens[0].size() > kMaxFoundation) return RefuseCandidate("foundation too long");
  for (char c : tokens[0]) {
    if (!IsIceChar(c)) return RefuseCandidate("bad foundation");
  }
  line.foundation = std::string(tokens[0]);

  auto component = ParseNumber<uint32_t>(tokens[1], 256);
  if (!component || *component == 0) return RefuseCandidate("bad component");
  line.component = *component;

  line.transport = Lower(tokens[2]);
  if (line.transport != "udp" && line.transport != "tcp")
    return RefuseCandidate("unknown transport");

  auto priority = ParseNumber<uint32_t>(tokens[3], 0xffffffffu);
  if (!priority || *priority == 0) return RefuseCandidate("bad priority");
  line.priority = *priority;

  line.address = std::string(tokens[4]);
  if (!IsAddressLiteral(line.address)) {
    if (!IsMdnsName(line.address))
      return RefuseCandidate("address is neither an IP nor an mDNS name");
    line.mdns = true;
  }

  auto port = ParseNumber<uint16_t>(tokens[5], 65535);
  if (!port) return RefuseCandidate("bad port");
  // Port 0 only appears on active TCP candidates, which never receive.
  if (*port == 0 && line.transport == "udp") return RefuseCandidate("bad port");
  line.port = *port;

  if (tokens[6] != "typ") return RefuseCandidate("no typ");
  line.type = std::string(tokens[7]);
  if (line.type != "host" && line.type != "srflx" && line.type != "prflx" && line.type != "relay") {
    return RefuseCandidate("unknown type");
  }

  for (size_t i = 8; i < tokens.size(); i += 2) {
    const std::string_view name = tokens[i];
    const std::string_view value = tokens[i + 1];
    if (name == "raddr") {
      if (!IsAddressLiteral(std::string(value)) && !IsMdnsName(value))
        return RefuseCandidate("bad raddr");
    } else if (name == "rport") {
      if (!ParseNumber<uint16_t>(value, 65535)) return RefuseCandidate("bad rport");
    } else if (name == "tcptype") {
      if (value != "active" && value != "passive" && value != "so")
        return RefuseCandidate("bad tcptype");
    }
  }
  return line;
}

}  // namespace qv::rtc::ice
