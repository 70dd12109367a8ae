#include "webrtc/codec/offered_codecs.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <set>
#include <unordered_map>

#include "core/format.h"
#include "core/strings.h"

namespace qv::webrtc {
namespace {

using rtc::peer::EqualFold;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string LowerOffered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <class T>
std::optional<T> ParseUnsigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

struct RtpMap {
  std::string mime;
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
};

std::string Param(const FmtpParams& p, std::string_view key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

bool Has(const FmtpParams& p, std::string_view key) { return p.find(key) != p.end(); }

struct H265Level {
  int idc;
  std::int64_t max_luma_ps;
  std::int64_t max_luma_sr;
};

// ITU-T H.265 Annex A, general tier.
constexpr H265Level kH265Levels[] = {
    {30, 36864, 552960},           {60, 122880, 3686400},       {63, 245760, 7372800},
    {90, 552960, 16588800},        {93, 983040, 33177600},      {120, 2228224, 66846720},
    {123, 2228224, 133693440},     {150, 8912896, 267386880},   {153, 8912896, 534773760},
    {156, 8912896, 1069547520},    {180, 35651584, 1069547520}, {183, 35651584, 2139095040},
    {186, 35651584, 4278190080LL},
};

}  // namespace

std::string FormatValue(const Geometry& g) { return Sprintf("{%d %d}", g.width, g.height); }

std::string CanonicalVideoMime(std::string_view name) {
  const std::string u = Upper(name);
  if (u == "VP8") return "video/VP8";
  if (u == "VP9") return "video/VP9";
  if (u == "AV1") return "video/AV1";
  if (u == "RED") return "video/red";
  if (u == "RTX") return "video/rtx";
  if (u == "H264") return "video/H264";
  if (u == "H265" || u == "HEVC") return "video/H265";
  if (u == "ULPFEC") return "video/ulpfec";
  return "video/" + std::string(name);
}

FmtpParams ParseFmtpParameters(std::string_view line) {
  FmtpParams out;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find(';', start);
    if (end == std::string_view::npos) end = line.size();
    std::string_view part = TrimSpace(line.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    std::string key = LowerOffered(eq == std::string_view::npos ? part : part.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    out[key] = std::move(value);
  }
  return out;
}

std::vector<CodecParameters> ParseVideoCodecsFromSDP(std::string_view sdp) {
  const auto lines = SplitLines(sdp);
  std::vector<std::string_view> payloads;
  for (auto line : lines) {
    if (!line.starts_with("m=video ")) continue;
    auto f = Fields(line);
    for (std::size_t i = 3; i < f.size(); ++i) payloads.push_back(f[i]);
  }
  if (payloads.empty()) return {};
  std::unordered_map<std::string, RtpMap> rtpmap;
  std::unordered_map<std::string, std::string> fmtp;
  for (auto line : lines) {
    if (line.starts_with("a=rtpmap:")) {
      std::string_view rest = line.substr(9);
      const std::size_t sp = rest.find(' ');
      if (sp == std::string_view::npos) continue;
      std::string_view key = TrimSpace(rest.substr(0, sp));
      std::string_view enc = rest.substr(sp + 1);
      std::vector<std::string_view> parts;
      std::size_t s = 0;
      while (parts.size() < 2) {
        std::size_t slash = enc.find('/', s);
        if (slash == std::string_view::npos) break;
        parts.push_back(enc.substr(s, slash - s));
        s = slash + 1;
      }
      parts.push_back(enc.substr(s));
      if (parts.size() < 2) continue;
      auto rate = ParseUnsigned<std::uint32_t>(parts[1]);
      if (!rate) continue;
      RtpMap m{CanonicalVideoMime(parts[0]), *rate, 0};
      if (parts.size() == 3) m.channels = ParseUnsigned<std::uint16_t>(parts[2]).value_or(0);
      rtpmap[std::string(key)] = std::move(m);
    } else if (line.starts_with("a=fmtp:")) {
      std::string_view rest = line.substr(7);
      const std::size_t sp = rest.find(' ');
      if (sp == std::string_view::npos) continue;
      fmtp[std::string(TrimSpace(rest.substr(0, sp)))] =
          std::string(TrimSpace(rest.substr(sp + 1)));
    }
  }
  std::vector<CodecParameters> rows;
  std::set<int> seen;
  for (auto raw : payloads) {
    const std::string pt(TrimSpace(raw));
    auto m = rtpmap.find(pt);
    if (m == rtpmap.end()) continue;
    if (EqualFold(m->second.mime, "video/rtx") || EqualFold(m->second.mime, "video/red") ||
        EqualFold(m->second.mime, "video/ulpfec")) {
      continue;
    }
    auto f = fmtp.find(pt);
    const std::string line = f == fmtp.end() ? std::string() : f->second;
    if (Has(ParseFmtpParameters(line), "apt")) continue;
    auto number = ParseUnsigned<std::uint8_t>(pt);
    if (!number) continue;
    // A payload type listed twice names one row; a second row for it would
    // be a second codec under one number.
    if (!seen.insert(*number).second) continue;
    rows.push_back({.mime_type = m->second.mime,
                    .clock_rate = m->second.clock_rate,
                    .channels = m->second.channels,
                    .fmtp = line,
                    .feedback = {},
                    .payload_type = *number});
  }
  return rows;
}

std::string SummarizeOfferedCodecs(std::span<const CodecParameters> rows) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!out.empty()) out += ", ";
    if (i == 8) {
      out += "...";
      break;
    }
    out += Sprintf("%s/%d", rows[i].mime_type, rows[i].clock_rate);
    if (!rows[i].fmtp.empty()) out += Sprintf(" fmtp=%q", rows[i].fmtp);
  }
  return out;
}

CodecParameters OfferedCodecCandidate::Params() const {
  CodecParameters p = remote;
  p.feedback = local.feedback;
  return p;
}

std::vector<OfferedCodecCandidate> OfferedCandidates(std::span<const CodecParameters> offered,
                                                     std::span<const CodecParameters> registered,
                                                     std::string_view mime) {
  std::vector<OfferedCodecCandidate> out;
  std::set<int> taken;
  for (const auto& local : registered) {
    if (!EqualFold(local.mime_type, mime)) continue;
    for (const auto& remote : offered) {
      if (!EqualFold(remote.mime_type, mime) || taken.contains(remote.payload_type)) continue;
      OfferedCodecCandidate c{remote, local};
      if (!CodecParametersCompatible(c)) continue;
      taken.insert(remote.payload_type);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::string ProfileLevelIDBytes(std::string_view v) {
  if (v.size() % 2 != 0 || v.size() < 4) return "";
  for (char c : v) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
  }
  return LowerOffered(v.substr(0, 4));
}

bool H265FmtpCompatible(const FmtpParams& o, const FmtpParams& r) {
  auto value = [](const FmtpParams& p, std::string_view key, std::string_view def) {
    std::string v = Param(p, key);
    return v.empty() ? std::string(def) : v;
  };
  return EqualFold(value(o, "profile-id", "1"), value(r, "profile-id", "1")) &&
         EqualFold(value(o, "tier-flag", "0"), value(r, "tier-flag", "0")) &&
         EqualFold(value(o, "tx-mode", "SRST"), value(r, "tx-mode", "SRST"));
}

bool CodecParametersCompatible(const OfferedCodecCandidate& c) {
  if (!EqualFold(c.remote.mime_type, c.local.mime_type)) return false;
  if (c.remote.clock_rate != c.local.clock_rate) return false;
  const FmtpParams o = ParseFmtpParameters(c.remote.fmtp);
  const FmtpParams r = ParseFmtpParameters(c.local.fmtp);
  if (EqualFold(c.remote.mime_type, "video/H264")) {
    if (!Has(o, "packetization-mode") || !Has(r, "packetization-mode")) return false;
    if (Param(o, "packetization-mode") != Param(r, "packetization-mode")) return false;
    if (!Has(o, "profile-level-id") || !Has(r, "profile-level-id")) return false;
    return ProfileLevelIDBytes(Param(o, "profile-level-id")) ==
           ProfileLevelIDBytes(Param(r, "profile-level-id"));
  }
  if (EqualFold(c.remote.mime_type, "video/H265")) return H265FmtpCompatible(o, r);
  for (const auto& [key, value] : o) {
    auto it = r.find(key);
    if (it != r.end() && !EqualFold(it->second, value)) return false;
  }
  return true;
}

std::string HevcProfileID(std::string_view profile) {
  const std::string u = Upper(profile);
  if (u.find("MAIN10") != std::string::npos || u.find("MAIN_10") != std::string::npos) return "2";
  if (u.find("MAIN") != std::string::npos) return "1";
  return "";
}

bool EncoderCanProduce(std::string_view codec, std::string_view profile,
                       const CodecParameters& row) {
  const FmtpParams p = ParseFmtpParameters(row.fmtp);
  if (codec == "AV1") {
    if (!Has(p, "profile")) return true;
    const std::string v = Param(p, "profile");
    return v.empty() || v == "0";
  }
  if (codec == "VP8") return true;
  if (codec == "H265") {
    if (Has(p, "tx-mode") && !EqualFold(Param(p, "tx-mode"), "SRST")) return false;
    const std::string want = HevcProfileID(profile);
    return Has(p, "profile-id") && !want.empty() && Param(p, "profile-id") == want;
  }
  return false;
}

std::optional<int> H265LevelIDCFromFmtp(std::string_view line) {
  const FmtpParams p = ParseFmtpParameters(line);
  auto v = ParseUnsigned<std::uint32_t>(Param(p, "level-id"));
  if (!v || *v == 0 || *v > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  return static_cast<int>(*v);
}

std::optional<int> H265RequiredLevelIDC(std::span<const Geometry> geometries, int fps) {
  if (fps <= 0 || geometries.empty()) return std::nullopt;
  std::vector<std::pair<std::int64_t, std::int64_t>> need;  // pixels, pixels per second
  for (const auto& g : geometries) {
    if (g.width < 1 || g.height < 1) return std::nullopt;
    std::int64_t px = 0, rate = 0;
    if (__builtin_mul_overflow(std::int64_t{g.width}, std::int64_t{g.height}, &px) ||
        __builtin_mul_overflow(px, std::int64_t{fps}, &rate)) {
      return std::nullopt;
    }
    need.emplace_back(px, rate);
  }
  for (const auto& level : kH265Levels) {
    bool ok = true;
    for (auto [px, rate] : need) ok = ok && px <= level.max_luma_ps && rate <= level.max_luma_sr;
    if (ok) return level.idc;
  }
  return std::nullopt;
}

ServesVerdict H265OfferServesGeometries(std::string_view line, std::span<const Geometry> geometries,
                                        int fps) {
  const std::vector<Geometry> list(geometries.begin(), geometries.end());
  auto required = H265RequiredLevelIDC(geometries, fps);
  if (!required) return {false, Sprintf("no HEVC level serves %v at %d fps", list, fps)};
  auto offered = H265LevelIDCFromFmtp(line);
  if (!offered) return {false, "offer has no usable level-id"};
  if (*offered >= *required) return {true, ""};
  return {false, Sprintf("offered level-id %d is below required %d for %v at %d fps", *offered,
                         *required, list, fps)};
}

}  // namespace qv::webrtc
