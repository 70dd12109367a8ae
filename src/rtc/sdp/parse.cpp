// Parse: the line grammar of RFC 8866 §9, in its order, with every size a
// peer controls capped before it allocates.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/format.h"
#include "rtc/sdp/sdp.h"
#include "rtc/sdp/text.h"

namespace qv::rtc::sdp {

namespace {

using internal::IsToken;
using internal::ParseDecimal;
using internal::Snippet;
using internal::SplitFields;

// The position of each line type in the RFC 8866 order; a line may follow
// lines of its own or a lower rank, never of a higher one.
int SessionRank(char type) {
  switch (type) {
    case 'v':
      return 0;
    case 'o':
      return 1;
    case 's':
      return 2;
    case 'i':
      return 3;
    case 'u':
      return 4;
    case 'e':
      return 5;
    case 'p':
      return 6;
    case 'c':
      return 7;
    case 'b':
      return 8;
    case 't':
      return 9;
    case 'r':
      return 9;
    case 'z':
      return 10;
    case 'k':
      return 11;
    case 'a':
      return 12;
    default:
      return -1;
  }
}

int MediaRank(char type) {
  switch (type) {
    case 'i':
      return 1;
    case 'c':
      return 2;
    case 'b':
      return 3;
    case 'k':
      return 4;
    case 'a':
      return 5;
    default:
      return -1;
  }
}

bool IsDigits(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// proto = token *("/" token)
bool IsProtocol(std::string_view s) {
  for (std::string_view part : internal::Split(s, '/')) {
    if (!IsToken(part)) return false;
  }
  return true;
}

Error LineError(std::size_t line, std::string_view what) {
  return Errorf("sdp: line %d: %s", line, what);
}

Result<Origin> ParseOrigin(std::string_view value, std::size_t line) {
  auto fields = SplitFields(value);
  if (!fields || fields->size() != 6 || !IsDigits((*fields)[1]) || !IsDigits((*fields)[2])) {
    return Fail(LineError(line, "malformed o= line"));
  }
  const auto& f = *fields;
  return Origin{std::string(f[0]), std::string(f[1]), std::string(f[2]),
                std::string(f[3]), std::string(f[4]), std::string(f[5])};
}

Result<Connection> ParseConnection(std::string_view value, std::size_t line) {
  auto fields = SplitFields(value);
  if (!fields || fields->size() != 3 || !IsToken((*fields)[0]) || !IsToken((*fields)[1])) {
    return Fail(LineError(line, "malformed c= line"));
  }
  const auto& f = *fields;
  return Connection{std::string(f[0]), std::string(f[1]), std::string(f[2])};
}

Result<Bandwidth> ParseBandwidth(std::string_view value, std::size_t line) {
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos || !IsToken(value.substr(0, colon)) ||
      !IsDigits(value.substr(colon + 1))) {
    return Fail(LineError(line, "malformed b= line"));
  }
  return Bandwidth{std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
}

Result<Timing> ParseTiming(std::string_view value, std::size_t line) {
  auto fields = SplitFields(value);
  if (!fields || fields->size() != 2 || !IsDigits((*fields)[0]) || !IsDigits((*fields)[1])) {
    return Fail(LineError(line, "malformed t= line"));
  }
  return Timing{std::string((*fields)[0]), std::string((*fields)[1]), {}};
}

Result<MediaDescription> ParseMediaLine(std::string_view value, std::size_t line) {
  auto fields = SplitFields(value);
  if (!fields || fields->size() < 4) {
    return Fail(LineError(line, "m= line needs media, port, protocol and formats"));
  }
  const auto& f = *fields;
  MediaDescription m;
  if (!IsToken(f[0])) return Fail(LineError(line, "malformed m= media type"));
  m.media = std::string(f[0]);

  std::string_view port = f[1];
  const std::size_t slash = port.find('/');
  if (slash != std::string_view::npos) {
    auto count = ParseDecimal(port.substr(slash + 1), 65535);
    if (!count || *count == 0) {
      return Fail(Errorf("sdp: line %d: bad m= port count %s", line, Snippet(port)));
    }
    m.port_count = static_cast<std::uint32_t>(*count);
    port = port.substr(0, slash);
  }
  auto number = ParseDecimal(port, 65535);
  if (!number) return Fail(Errorf("sdp: line %d: bad m= port %s", line, Snippet(port)));
  m.port = static_cast<std::uint16_t>(*number);

  if (!IsProtocol(f[2])) return Fail(LineError(line, "malformed m= protocol"));
  m.protocol = std::string(f[2]);

  if (f.size() - 3 > kMaxFormatsPerMedia) {
    return Fail(Errorf("sdp: line %d: more than %d formats", line, kMaxFormatsPerMedia));
  }
  const bool rtp = m.IsRtp();
  for (std::size_t i = 3; i < f.size(); ++i) {
    if (!IsToken(f[i])) return Fail(LineError(line, "malformed m= format"));
    if (rtp && !ParseDecimal(f[i], 127)) {
      return Fail(Errorf("sdp: line %d: payload type %s out of range 0..127", line, Snippet(f[i])));
    }
    m.formats.emplace_back(f[i]);
  }
  return m;
}

Result<Attribute> ParseAttribute(std::string_view value, std::size_t line) {
  const std::size_t colon = value.find(':');
  const std::string_view key = value.substr(0, colon);
  if (!IsToken(key)) {
    return Fail(Errorf("sdp: line %d: bad attribute name %s", line, Snippet(key)));
  }
  Attribute a{std::string(key), std::nullopt};
  if (colon != std::string_view::npos) a.value = std::string(value.substr(colon + 1));
  return a;
}

// Walks the lines with the state the grammar needs: the rank reached at the
// current level, and how many attributes the current level holds.
class Parser {
 public:
  Result<SessionDescription> Run(std::string_view text) {
    // The model's default t=0 0 is for descriptions built in code; a parsed
    // one has exactly the t= lines it came with.
    d_.timings.clear();
    if (text.size() > kMaxSdpBytes) {
      return Fail(Errorf("sdp: description of %d bytes is over the %d-byte limit", text.size(),
                         kMaxSdpBytes));
    }
    if (text.find_first_not_of("\r\n") == std::string_view::npos) {
      return Fail(Error::New("sdp: empty description"));
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = end + 1;
      ++line_no_;
      if (line.empty()) {
        // Blank lines are tolerated only as trailing padding.
        if (text.find_first_not_of("\r\n", pos > text.size() ? text.size() : pos) !=
            std::string_view::npos) {
          return Fail(LineError(line_no_, "blank line"));
        }
        break;
      }
      if (line_no_ > kMaxLines) {
        return Fail(Errorf("sdp: more than %d lines", kMaxLines));
      }
      if (auto r = Line(line); !r) return Fail(r.error());
    }
    if (rank_ < SessionRank('s') && !in_media_) {
      return Fail(Error::New("sdp: description ends before its s= line"));
    }
    if (d_.timings.empty()) return Fail(Error::New("sdp: missing t= line"));
    return std::move(d_);
  }

 private:
  Result<void> Line(std::string_view line) {
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return Fail(LineError(line_no_, "not a <type>=<value> line"));
    }
    if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
      return Fail(LineError(line_no_, "control character in line"));
    }
    const char type = line[0];
    const std::string_view value = line.substr(2);

    // The first three lines are fixed.
    if (line_no_ == 1) {
      if (type != 'v' || value != "0") return Fail(LineError(1, "description must start with v=0"));
      rank_ = 0;
      return {};
    }
    if (line_no_ == 2 || line_no_ == 3) {
      const char want = line_no_ == 2 ? 'o' : 's';
      if (type != want) return Fail(Errorf("sdp: line %d: expected %c= line", line_no_, want));
    }

    if (type == 'm') return MediaLine(value);
    return in_media_ ? MediaLevel(type, value) : SessionLevel(type, value);
  }

  // Returns the error for a line that breaks the order or repeats a line
  // that may appear once.
  Result<void> Order(int rank, char type, bool repeatable) {
    if (rank < rank_ || (rank == rank_ && !repeatable && seen_once_)) {
      return Fail(Errorf("sdp: line %d: %c= line out of place", line_no_, type));
    }
    if (rank != rank_) seen_once_ = false;
    rank_ = rank;
    if (!repeatable) seen_once_ = true;
    return {};
  }

  Result<void> SessionLevel(char type, std::string_view value) {
    const int rank = SessionRank(type);
    if (rank < 0) return Fail(Errorf("sdp: line %d: unknown line type %c=", line_no_, type));
    const bool repeatable =
        type == 'e' || type == 'p' || type == 'b' || type == 't' || type == 'r' || type == 'a';
    if (type == 'r' && d_.timings.empty()) {
      return Fail(LineError(line_no_, "r= line before any t= line"));
    }
    if (auto r = Order(rank, type, repeatable); !r) return r;
    switch (type) {
      case 'v':
        return Fail(LineError(line_no_, "v= line out of place"));
      case 'o': {
        auto o = ParseOrigin(value, line_no_);
        if (!o) return Fail(o.error());
        d_.origin = std::move(*o);
        return {};
      }
      case 's':
        d_.session_name = std::string(value);
        return {};
      case 'i':
        d_.information = std::string(value);
        return {};
      case 'u':
        d_.uri = std::string(value);
        return {};
      case 'e':
        d_.emails.emplace_back(value);
        return {};
      case 'p':
        d_.phones.emplace_back(value);
        return {};
      case 'c': {
        auto c = ParseConnection(value, line_no_);
        if (!c) return Fail(c.error());
        d_.connection = std::move(*c);
        return {};
      }
      case 'b': {
        auto b = ParseBandwidth(value, line_no_);
        if (!b) return Fail(b.error());
        d_.bandwidths.push_back(std::move(*b));
        return {};
      }
      case 't': {
        auto t = ParseTiming(value, line_no_);
        if (!t) return Fail(t.error());
        d_.timings.push_back(std::move(*t));
        return {};
      }
      case 'r':
        d_.timings.back().repeats.emplace_back(value);
        return {};
      case 'z':
        d_.time_zones = std::string(value);
        return {};
      case 'k':
        d_.key = std::string(value);
        return {};
      case 'a':
        return AddTo(d_.attributes, value);
      default:
        return Fail(LineError(line_no_, "unexpected line"));
    }
  }

  Result<void> MediaLine(std::string_view value) {
    if (rank_ < SessionRank('t') && !in_media_) {
      return Fail(LineError(line_no_, "m= line before the session's t= line"));
    }
    if (d_.timings.empty()) return Fail(LineError(line_no_, "m= line before any t= line"));
    if (d_.media.size() >= kMaxMediaSections) {
      return Fail(Errorf("sdp: more than %d media sections", kMaxMediaSections));
    }
    auto m = ParseMediaLine(value, line_no_);
    if (!m) return Fail(m.error());
    d_.media.push_back(std::move(*m));
    in_media_ = true;
    rank_ = 0;
    seen_once_ = true;
    attribute_count_ = 0;
    return {};
  }

  Result<void> MediaLevel(char type, std::string_view value) {
    const int rank = MediaRank(type);
    if (rank < 0) {
      if (SessionRank(type) >= 0) {
        return Fail(Errorf("sdp: line %d: %c= line inside a media section", line_no_, type));
      }
      return Fail(Errorf("sdp: line %d: unknown line type %c=", line_no_, type));
    }
    const bool repeatable = type == 'c' || type == 'b' || type == 'a';
    if (auto r = Order(rank, type, repeatable); !r) return r;
    MediaDescription& m = d_.media.back();
    switch (type) {
      case 'i':
        m.title = std::string(value);
        return {};
      case 'c': {
        auto c = ParseConnection(value, line_no_);
        if (!c) return Fail(c.error());
        m.connections.push_back(std::move(*c));
        return {};
      }
      case 'b': {
        auto b = ParseBandwidth(value, line_no_);
        if (!b) return Fail(b.error());
        m.bandwidths.push_back(std::move(*b));
        return {};
      }
      case 'k':
        m.key = std::string(value);
        return {};
      case 'a':
        return AddTo(m.attributes, value);
      default:
        return Fail(LineError(line_no_, "unexpected line"));
    }
  }

  Result<void> AddTo(std::vector<Attribute>& attributes, std::string_view value) {
    if (++attribute_count_ > kMaxAttributesPerSection) {
      return Fail(Errorf("sdp: line %d: more than %d attributes in one section", line_no_,
                         kMaxAttributesPerSection));
    }
    auto a = ParseAttribute(value, line_no_);
    if (!a) return Fail(a.error());
    attributes.push_back(std::move(*a));
    return {};
  }

  SessionDescription d_;
  std::size_t line_no_ = 0;
  int rank_ = -1;
  bool seen_once_ = false;  // a non-repeatable line of rank rank_ was seen
  bool in_media_ = false;
  std::size_t attribute_count_ = 0;
};

}  // namespace

Result<SessionDescription> Parse(std::string_view text) { return Parser().Run(text); }

}  // namespace qv::rtc::sdp
