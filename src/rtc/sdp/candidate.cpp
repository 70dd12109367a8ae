#include "rtc/sdp/candidate.h"

#include <arpa/inet.h>

#include <string>

#include "core/format.h"
#include "rtc/sdp/text.h"

namespace qv::rtc::sdp {

namespace {

using internal::EqualsIgnoreCase;
using internal::ParseDecimal;
using internal::Snippet;

Error CandidateError(std::string_view what) { return Errorf("sdp: candidate: %s", what); }

bool IsIceChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

bool IsIpLiteral(std::string_view s) {
  if (s.empty() || s.size() > 45) return false;
  const std::string z(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

// Browsers hide host addresses behind "<uuid>.local" names (RFC 8839 §5.1
// allows FQDNs; we accept only the mDNS ones, the only names browsers send).
bool IsMdnsName(std::string_view s) {
  constexpr std::string_view kSuffix = ".local";
  if (s.size() <= kSuffix.size() || s.size() > 253) return false;
  if (!EqualsIgnoreCase(s.substr(s.size() - kSuffix.size()), kSuffix)) return false;
  const std::string_view host = s.substr(0, s.size() - kSuffix.size());
  for (std::string_view label : internal::Split(host, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

bool IsAddress(std::string_view s) { return IsIpLiteral(s) || IsMdnsName(s); }

std::optional<CandidateType> ParseType(std::string_view s) {
  if (EqualsIgnoreCase(s, "host")) return CandidateType::kHost;
  if (EqualsIgnoreCase(s, "srflx")) return CandidateType::kSrflx;
  if (EqualsIgnoreCase(s, "prflx")) return CandidateType::kPrflx;
  if (EqualsIgnoreCase(s, "relay")) return CandidateType::kRelay;
  return std::nullopt;
}

bool IsExtensionToken(std::string_view s) {
  if (s.empty() || s.size() > 256) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> Candidate::Extension(std::string_view name) const {
  for (const auto& [k, v] : extensions) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string_view ToString(CandidateTransport transport) {
  return transport == CandidateTransport::kTcp ? "tcp" : "udp";
}

std::string_view ToString(CandidateType type) {
  switch (type) {
    case CandidateType::kHost:
      return "host";
    case CandidateType::kSrflx:
      return "srflx";
    case CandidateType::kPrflx:
      return "prflx";
    case CandidateType::kRelay:
      return "relay";
  }
  return "host";
}

Result<Candidate> ParseCandidate(std::string_view line) {
  if (line.size() > 1024) return Fail(CandidateError("line over 1024 bytes"));
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kPrefix = "candidate:";
  if (!line.starts_with(kPrefix)) return Fail(CandidateError("missing \"candidate:\""));
  line.remove_prefix(kPrefix.size());

  auto fields = internal::SplitFields(line);
  if (!fields || fields->size() < 8) return Fail(CandidateError("too few fields"));
  const auto& f = *fields;
  if ((f.size() - 8) % 2 != 0) return Fail(CandidateError("extension without a value"));
  if ((f.size() - 8) / 2 > kMaxCandidateExtensions + 3) {
    return Fail(CandidateError("too many extensions"));
  }

  Candidate c;
  if (f[0].size() > 32) return Fail(CandidateError("foundation over 32 characters"));
  for (char ch : f[0]) {
    if (!IsIceChar(ch)) return Fail(Errorf("sdp: candidate: bad foundation %s", Snippet(f[0])));
  }
  c.foundation = std::string(f[0]);

  auto component = ParseDecimal(f[1], 256);
  if (!component || *component == 0) {
    return Fail(Errorf("sdp: candidate: bad component %s", Snippet(f[1])));
  }
  c.component = static_cast<std::uint32_t>(*component);

  if (EqualsIgnoreCase(f[2], "udp")) {
    c.transport = CandidateTransport::kUdp;
  } else if (EqualsIgnoreCase(f[2], "tcp")) {
    c.transport = CandidateTransport::kTcp;
  } else {
    return Fail(Errorf("sdp: candidate: unsupported transport %s", Snippet(f[2])));
  }

  auto priority = ParseDecimal(f[3], 0xFFFFFFFFu);
  if (!priority) return Fail(Errorf("sdp: candidate: bad priority %s", Snippet(f[3])));
  c.priority = static_cast<std::uint32_t>(*priority);

  if (!IsAddress(f[4])) return Fail(Errorf("sdp: candidate: bad address %s", Snippet(f[4])));
  c.address = std::string(f[4]);

  auto port = ParseDecimal(f[5], 65535);
  if (!port) return Fail(Errorf("sdp: candidate: bad port %s", Snippet(f[5])));
  c.port = static_cast<std::uint16_t>(*port);

  if (f[6] != "typ") return Fail(CandidateError("missing \"typ\""));
  auto type = ParseType(f[7]);
  if (!type) return Fail(Errorf("sdp: candidate: unknown type %s", Snippet(f[7])));
  c.type = *type;

  for (std::size_t i = 8; i + 1 < f.size(); i += 2) {
    const std::string_view name = f[i];
    const std::string_view value = f[i + 1];
    if (name == "raddr") {
      if (c.related_address) return Fail(CandidateError("repeated raddr"));
      if (!IsAddress(value)) return Fail(Errorf("sdp: candidate: bad raddr %s", Snippet(value)));
      c.related_address = std::string(value);
    } else if (name == "rport") {
      if (c.related_port) return Fail(CandidateError("repeated rport"));
      auto rport = ParseDecimal(value, 65535);
      if (!rport) return Fail(Errorf("sdp: candidate: bad rport %s", Snippet(value)));
      c.related_port = static_cast<std::uint16_t>(*rport);
    } else if (name == "tcptype") {
      if (c.tcp_type) return Fail(CandidateError("repeated tcptype"));
      if (value != "active" && value != "passive" && value != "so") {
        return Fail(Errorf("sdp: candidate: bad tcptype %s", Snippet(value)));
      }
      c.tcp_type = std::string(value);
    } else {
      if (!IsExtensionToken(name) || !IsExtensionToken(value)) {
        return Fail(CandidateError("malformed extension"));
      }
      if (c.extensions.size() >= kMaxCandidateExtensions) {
        return Fail(CandidateError("too many extensions"));
      }
      c.extensions.emplace_back(name, value);
    }
  }
  return c;
}

std::string Write(const Candidate& c) {
  std::string out = "candidate:";
  out += c.foundation;
  out += ' ';
  out += std::to_string(c.component);
  out += ' ';
  out += ToString(c.transport);
  out += ' ';
  out += std::to_string(c.priority);
  out += ' ';
  out += c.address;
  out += ' ';
  out += std::to_string(c.port);
  out += " typ ";
  out += ToString(c.type);
  if (c.related_address) {
    out += " raddr ";
    out += *c.related_address;
  }
  if (c.related_port) {
    out += " rport ";
    out += std::to_string(*c.related_port);
  }
  if (c.tcp_type) {
    out += " tcptype ";
    out += *c.tcp_type;
  }
  for (const auto& [name, value] : c.extensions) {
    out += ' ';
    out += name;
    out += ' ';
    out += value;
  }
  return out;
}

}  // namespace qv::rtc::sdp
