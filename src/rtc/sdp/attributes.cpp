// Attribute-list edits and the simple typed accessors. The accessors read the
// attribute list every time: a description is read a handful of times per
// negotiation, and one source of truth beats a cache that edits can stale.

#include <algorithm>
#include <string>

#include "core/format.h"
#include "rtc/sdp/sdp.h"
#include "rtc/sdp/text.h"

namespace qv::rtc::sdp {

namespace {

using internal::ParseDecimal;

std::optional<std::string_view> ValueOf(const std::vector<Attribute>& attributes,
                                        std::string_view key) {
  const Attribute* a = FindAttribute(attributes, key);
  if (a == nullptr || !a->value) return std::nullopt;
  return std::string_view(*a->value);
}

std::vector<std::string> SplitBlanks(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view part : internal::Split(s, ' ')) {
    if (!part.empty()) out.emplace_back(part);
  }
  return out;
}

std::vector<std::string> IceOptionsOf(const std::vector<Attribute>& attributes) {
  std::vector<std::string> out;
  for (std::string_view v : AttributeValues(attributes, "ice-options")) {
    for (std::string& o : SplitBlanks(v)) out.push_back(std::move(o));
  }
  return out;
}

Result<std::vector<Fingerprint>> FingerprintsOf(const std::vector<Attribute>& attributes) {
  std::vector<Fingerprint> out;
  for (const Attribute& a : attributes) {
    if (a.key != "fingerprint") continue;
    auto fields = internal::SplitFields(a.ValueText());
    if (!fields || fields->size() != 2) {
      return Fail(Error::New("sdp: malformed fingerprint attribute"));
    }
    out.push_back(Fingerprint{std::string((*fields)[0]), std::string((*fields)[1])});
  }
  return out;
}

bool IsDirectionKey(std::string_view key) { return ParseDirection(key).has_value(); }

}  // namespace

const Attribute* FindAttribute(const std::vector<Attribute>& attributes, std::string_view key) {
  for (const Attribute& a : attributes) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

std::vector<std::string_view> AttributeValues(const std::vector<Attribute>& attributes,
                                              std::string_view key) {
  std::vector<std::string_view> out;
  for (const Attribute& a : attributes) {
    if (a.key == key && a.value) out.emplace_back(*a.value);
  }
  return out;
}

bool HasAttribute(const std::vector<Attribute>& attributes, std::string_view key) {
  return FindAttribute(attributes, key) != nullptr;
}

void AddAttribute(std::vector<Attribute>& attributes, std::string key,
                  std::optional<std::string> value) {
  attributes.push_back(Attribute{std::move(key), std::move(value)});
}

void SetAttribute(std::vector<Attribute>& attributes, std::string_view key,
                  std::optional<std::string> value) {
  auto first = std::find_if(attributes.begin(), attributes.end(),
                            [&](const Attribute& a) { return a.key == key; });
  if (first == attributes.end()) {
    attributes.push_back(Attribute{std::string(key), std::move(value)});
    return;
  }
  first->value = std::move(value);
  attributes.erase(std::remove_if(std::next(first), attributes.end(),
                                  [&](const Attribute& a) { return a.key == key; }),
                   attributes.end());
}

bool ReplaceAttribute(std::vector<Attribute>& attributes, std::string_view key,
                      std::string_view old_value, std::optional<std::string> new_value) {
  for (Attribute& a : attributes) {
    if (a.key == key && a.value && *a.value == old_value) {
      a.value = std::move(new_value);
      return true;
    }
  }
  return false;
}

std::size_t RemoveAttributes(std::vector<Attribute>& attributes, std::string_view key) {
  return std::erase_if(attributes, [&](const Attribute& a) { return a.key == key; });
}

std::size_t RemoveAttributes(std::vector<Attribute>& attributes, std::string_view key,
                             std::string_view value) {
  return std::erase_if(attributes,
                       [&](const Attribute& a) { return a.key == key && a.value == value; });
}

std::string_view ToString(Direction direction) {
  switch (direction) {
    case Direction::kSendRecv:
      return "sendrecv";
    case Direction::kSendOnly:
      return "sendonly";
    case Direction::kRecvOnly:
      return "recvonly";
    case Direction::kInactive:
      return "inactive";
  }
  return "sendrecv";
}

std::optional<Direction> ParseDirection(std::string_view text) {
  if (text == "sendrecv") return Direction::kSendRecv;
  if (text == "sendonly") return Direction::kSendOnly;
  if (text == "recvonly") return Direction::kRecvOnly;
  if (text == "inactive") return Direction::kInactive;
  return std::nullopt;
}

std::string_view ToString(SetupRole role) {
  switch (role) {
    case SetupRole::kActive:
      return "active";
    case SetupRole::kPassive:
      return "passive";
    case SetupRole::kActPass:
      return "actpass";
    case SetupRole::kHoldConn:
      return "holdconn";
  }
  return "actpass";
}

// --- MediaDescription ---

bool MediaDescription::IsRtp() const {
  for (std::string_view part : internal::Split(protocol, '/')) {
    if (internal::EqualsIgnoreCase(part, "RTP")) return true;
  }
  return false;
}

std::optional<std::string_view> MediaDescription::Mid() const { return ValueOf(attributes, "mid"); }

Direction MediaDescription::GetDirection() const {
  Direction d = Direction::kSendRecv;
  for (const Attribute& a : attributes) {
    if (auto parsed = ParseDirection(a.key); parsed && !a.value) d = *parsed;
  }
  return d;
}

void MediaDescription::SetDirection(Direction direction) {
  auto first = std::find_if(attributes.begin(), attributes.end(),
                            [](const Attribute& a) { return IsDirectionKey(a.key); });
  const auto at = first - attributes.begin();
  std::erase_if(attributes, [](const Attribute& a) { return IsDirectionKey(a.key); });
  attributes.insert(attributes.begin() + std::min<std::ptrdiff_t>(at, attributes.size()),
                    Attribute{std::string(ToString(direction)), std::nullopt});
}

std::optional<std::string_view> MediaDescription::IceUfrag() const {
  return ValueOf(attributes, "ice-ufrag");
}
std::optional<std::string_view> MediaDescription::IcePwd() const {
  return ValueOf(attributes, "ice-pwd");
}
std::vector<std::string> MediaDescription::IceOptions() const { return IceOptionsOf(attributes); }
Result<std::vector<Fingerprint>> MediaDescription::Fingerprints() const {
  return FingerprintsOf(attributes);
}

std::optional<SetupRole> MediaDescription::Setup() const {
  auto v = ValueOf(attributes, "setup");
  if (!v) return std::nullopt;
  if (*v == "active") return SetupRole::kActive;
  if (*v == "passive") return SetupRole::kPassive;
  if (*v == "actpass") return SetupRole::kActPass;
  if (*v == "holdconn") return SetupRole::kHoldConn;
  return std::nullopt;
}

Result<std::vector<Candidate>> MediaDescription::Candidates() const {
  std::vector<Candidate> out;
  std::string line;
  for (const Attribute& a : attributes) {
    if (a.key != "candidate") continue;
    line = "candidate:";
    line += a.ValueText();
    auto c = ParseCandidate(line);
    if (!c) return Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

void MediaDescription::AddCandidate(const Candidate& candidate) {
  constexpr std::string_view kPrefix = "candidate:";
  AddAttribute(attributes, "candidate", Write(candidate).substr(kPrefix.size()));
}

bool MediaDescription::EndOfCandidates() const {
  return HasAttribute(attributes, "end-of-candidates");
}

bool MediaDescription::RtcpMux() const { return HasAttribute(attributes, "rtcp-mux"); }
bool MediaDescription::RtcpRsize() const { return HasAttribute(attributes, "rtcp-rsize"); }

std::optional<std::uint16_t> MediaDescription::SctpPort() const {
  auto v = ValueOf(attributes, "sctp-port");
  if (!v) return std::nullopt;
  auto n = ParseDecimal(*v, 65535);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::optional<std::uint64_t> MediaDescription::MaxMessageSize() const {
  auto v = ValueOf(attributes, "max-message-size");
  if (!v) return std::nullopt;
  return ParseDecimal(*v, UINT64_MAX);
}

// --- SessionDescription ---

std::vector<Group> SessionDescription::Groups() const {
  std::vector<Group> out;
  for (std::string_view v : AttributeValues(attributes, "group")) {
    std::vector<std::string> fields = SplitBlanks(v);
    if (fields.empty()) continue;
    Group g{std::move(fields.front()), {}};
    g.mids.assign(std::make_move_iterator(fields.begin() + 1),
                  std::make_move_iterator(fields.end()));
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<std::vector<std::string>> SessionDescription::BundleGroups() const {
  std::vector<std::vector<std::string>> out;
  for (Group& g : Groups()) {
    if (g.semantics == "BUNDLE") out.push_back(std::move(g.mids));
  }
  return out;
}

std::optional<std::string_view> SessionDescription::IceUfrag() const {
  return ValueOf(attributes, "ice-ufrag");
}
std::optional<std::string_view> SessionDescription::IcePwd() const {
  return ValueOf(attributes, "ice-pwd");
}
std::vector<std::string> SessionDescription::IceOptions() const { return IceOptionsOf(attributes); }
Result<std::vector<Fingerprint>> SessionDescription::Fingerprints() const {
  return FingerprintsOf(attributes);
}

const MediaDescription* SessionDescription::FindMedia(std::string_view mid) const {
  for (const MediaDescription& m : media) {
    if (m.Mid() == mid) return &m;
  }
  return nullptr;
}

MediaDescription* SessionDescription::FindMedia(std::string_view mid) {
  for (MediaDescription& m : media) {
    if (m.Mid() == mid) return &m;
  }
  return nullptr;
}

IceParameters IceParametersFor(const SessionDescription& session, const MediaDescription& media) {
  IceParameters p;
  auto ufrag = media.IceUfrag();
  if (!ufrag) ufrag = session.IceUfrag();
  if (ufrag) p.ufrag = std::string(*ufrag);
  auto pwd = media.IcePwd();
  if (!pwd) pwd = session.IcePwd();
  if (pwd) p.pwd = std::string(*pwd);
  p.options = media.IceOptions();
  if (p.options.empty()) p.options = session.IceOptions();
  return p;
}

}  // namespace qv::rtc::sdp
