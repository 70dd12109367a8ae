// The row accessors: attributes with an inner grammar (rtpmap, fmtp, rtcp-fb,
// extmap, msid, ssrc, ssrc-group). Each error names the attribute and at
// most a short excerpt of the bad field.

#include <array>
#include <string>

#include "core/format.h"
#include "rtc/sdp/sdp.h"
#include "rtc/sdp/text.h"

namespace qv::rtc::sdp {

namespace {

using internal::ParseDecimal;
using internal::Snippet;

// "<first> <rest>": rest is empty when there is no blank.
std::pair<std::string_view, std::string_view> CutBlank(std::string_view s) {
  const std::size_t at = s.find(' ');
  if (at == std::string_view::npos) return {s, {}};
  return {s.substr(0, at), s.substr(at + 1)};
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Result<std::uint8_t> PayloadType(std::string_view key, std::string_view text) {
  auto pt = ParseDecimal(text, 127);
  if (!pt) {
    return Fail(Errorf("sdp: %s: payload type %s not in 0..127", key, Snippet(text)));
  }
  return static_cast<std::uint8_t>(*pt);
}

// RFC 3551's static payload types that browsers may list without an rtpmap.
void FillStatic(Codec& c) {
  struct Static {
    std::uint8_t pt;
    const char* name;
    std::uint32_t rate;
  };
  static constexpr Static kStatic[] = {
      {0, "PCMU", 8000},
      {8, "PCMA", 8000},
      {9, "G722", 8000},
      {13, "CN", 8000},
  };
  for (const Static& s : kStatic) {
    if (s.pt == c.payload_type) {
      c.name = s.name;
      c.clock_rate = s.rate;
      c.channels = 1;
    }
  }
}

// <encoding name>/<clock rate>[/<channels>]
Result<void> ParseRtpmap(std::string_view text, Codec& c) {
  const auto parts = internal::Split(text, '/');
  if (parts.size() < 2 || parts.size() > 3 || !internal::IsToken(parts[0])) {
    return Fail(Errorf("sdp: rtpmap: malformed encoding %s", Snippet(text)));
  }
  auto rate = ParseDecimal(parts[1], UINT32_MAX);
  if (!rate || *rate == 0) return Fail(Errorf("sdp: rtpmap: bad clock rate %s", Snippet(parts[1])));
  c.name = std::string(parts[0]);
  c.clock_rate = static_cast<std::uint32_t>(*rate);
  c.channels.reset();
  if (parts.size() == 3) {
    auto channels = ParseDecimal(parts[2], 255);
    if (!channels || *channels == 0) {
      return Fail(Errorf("sdp: rtpmap: bad channel count %s", Snippet(parts[2])));
    }
    c.channels = static_cast<std::uint32_t>(*channels);
  }
  return {};
}

void ParseFmtp(std::string_view text, Codec& c) {
  c.fmtp = std::string(text);
  c.parameters.clear();
  for (std::string_view param : internal::Split(text, ';')) {
    param = TrimBlanks(param);
    if (param.empty()) continue;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) {
      c.parameters.emplace_back(std::string(param), std::string());
    } else {
      c.parameters.emplace_back(std::string(TrimBlanks(param.substr(0, eq))),
                                std::string(TrimBlanks(param.substr(eq + 1))));
    }
  }
}

}  // namespace

std::optional<std::string_view> Codec::Parameter(std::string_view key) const {
  for (const auto& [k, v] : parameters) {
    if (k == key) return v;
  }
  return std::nullopt;
}

Result<std::vector<Codec>> MediaDescription::Codecs() const {
  std::vector<Codec> codecs;
  if (!IsRtp()) return codecs;
  // Index of each payload type's codec; -1 when the m-line does not list it.
  std::array<int, 128> index;
  index.fill(-1);
  std::array<bool, 128> mapped{};
  std::array<bool, 128> has_fmtp{};
  for (const std::string& f : formats) {
    auto pt = PayloadType("m-line", f);
    if (!pt) return Fail(pt.error());
    if (index[*pt] >= 0) continue;  // a repeated format adds nothing
    index[*pt] = static_cast<int>(codecs.size());
    Codec c;
    c.payload_type = *pt;
    FillStatic(c);
    codecs.push_back(std::move(c));
  }

  for (const Attribute& a : attributes) {
    const bool rtpmap = a.key == "rtpmap";
    const bool fmtp = a.key == "fmtp";
    const bool rtcp_fb = a.key == "rtcp-fb";
    if (!rtpmap && !fmtp && !rtcp_fb) continue;
    auto [pt_text, rest] = CutBlank(a.ValueText());

    if (rtcp_fb) {
      auto [type, parameter] = CutBlank(rest);
      if (type.empty()) return Fail(Error::New("sdp: rtcp-fb: missing feedback type"));
      Feedback fb{std::string(type), std::nullopt};
      if (!parameter.empty()) fb.parameter = std::string(parameter);
      if (pt_text == "*") {
        for (Codec& c : codecs) c.feedback.push_back(fb);
        continue;
      }
      auto pt = PayloadType(a.key, pt_text);
      if (!pt) return Fail(pt.error());
      if (index[*pt] >= 0) codecs[index[*pt]].feedback.push_back(std::move(fb));
      continue;
    }

    auto pt = PayloadType(a.key, pt_text);
    if (!pt) return Fail(pt.error());
    // Rows for payload types the m-line does not list are ignored (RFC 8866
    // §6.6), but still checked, so a malformed row is never silent.
    Codec scratch;
    Codec& c = index[*pt] >= 0 ? codecs[index[*pt]] : scratch;
    if (rtpmap) {
      if (mapped[*pt]) return Fail(Errorf("sdp: rtpmap: payload type %d mapped twice", *pt));
      mapped[*pt] = true;
      if (auto r = ParseRtpmap(rest, c); !r) return Fail(r.error());
    } else {
      if (has_fmtp[*pt]) return Fail(Errorf("sdp: fmtp: payload type %d has two rows", *pt));
      has_fmtp[*pt] = true;
      ParseFmtp(rest, c);
    }
  }
  return codecs;
}

Result<std::vector<Extmap>> MediaDescription::Extmaps() const {
  std::vector<Extmap> out;
  for (std::string_view v : AttributeValues(attributes, "extmap")) {
    auto [head, rest] = CutBlank(v);
    auto [uri, extra] = CutBlank(rest);
    Extmap e;
    std::string_view id = head;
    if (const std::size_t slash = head.find('/'); slash != std::string_view::npos) {
      id = head.substr(0, slash);
      e.direction = ParseDirection(head.substr(slash + 1));
      if (!e.direction) {
        return Fail(Errorf("sdp: extmap: bad direction %s", Snippet(head.substr(slash + 1))));
      }
    }
    auto n = ParseDecimal(id, 255);
    if (!n || *n == 0) return Fail(Errorf("sdp: extmap: bad id %s", Snippet(id)));
    if (uri.empty()) return Fail(Error::New("sdp: extmap: missing URI"));
    e.id = static_cast<std::uint16_t>(*n);
    e.uri = std::string(uri);
    if (!extra.empty()) e.attributes = std::string(extra);
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<Msid>> MediaDescription::Msids() const {
  std::vector<Msid> out;
  for (std::string_view v : AttributeValues(attributes, "msid")) {
    auto fields = internal::SplitFields(v);
    if (!fields || fields->size() > 2) return Fail(Error::New("sdp: malformed msid attribute"));
    Msid m{std::string((*fields)[0]), std::nullopt};
    if (fields->size() == 2) m.track_id = std::string((*fields)[1]);
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<SsrcAttribute>> MediaDescription::Ssrcs() const {
  std::vector<SsrcAttribute> out;
  for (std::string_view v : AttributeValues(attributes, "ssrc")) {
    auto [id, rest] = CutBlank(v);
    auto ssrc = ParseDecimal(id, UINT32_MAX);
    if (!ssrc) return Fail(Errorf("sdp: ssrc: bad SSRC %s", Snippet(id)));
    if (rest.empty()) return Fail(Error::New("sdp: ssrc: missing attribute"));
    SsrcAttribute s{static_cast<std::uint32_t>(*ssrc), {}, std::nullopt};
    if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
      s.attribute = std::string(rest.substr(0, colon));
      s.value = std::string(rest.substr(colon + 1));
    } else {
      s.attribute = std::string(rest);
    }
    if (s.attribute.empty()) return Fail(Error::New("sdp: ssrc: missing attribute"));
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<SsrcGroup>> MediaDescription::SsrcGroups() const {
  std::vector<SsrcGroup> out;
  for (std::string_view v : AttributeValues(attributes, "ssrc-group")) {
    auto fields = internal::SplitFields(v);
    if (!fields || fields->size() < 2 || !internal::IsToken((*fields)[0])) {
      return Fail(Error::New("sdp: malformed ssrc-group attribute"));
    }
    SsrcGroup g{std::string((*fields)[0]), {}};
    for (std::size_t i = 1; i < fields->size(); ++i) {
      auto ssrc = ParseDecimal((*fields)[i], UINT32_MAX);
      if (!ssrc) return Fail(Errorf("sdp: ssrc-group: bad SSRC %s", Snippet((*fields)[i])));
      g.ssrcs.push_back(static_cast<std::uint32_t>(*ssrc));
    }
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace qv::rtc::sdp
