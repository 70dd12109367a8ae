// Session descriptions (RFC 8866) with the attributes WebRTC uses (RFC 8829,
// 8839, 8841, 8843, 5888, 5761, 4585, 3556, 8285, 5576).
//
// The model keeps every line that matters for a faithful round trip: the
// typed session and media lines, and every attribute, known or not, in the
// order it came, so Write(*Parse(x)) gives back x's lines (CRLF-terminated).
// The typed accessors read the attribute list; nothing is stored twice, so
// editing the list (SetAttribute, RemoveAttributes ...) is all it takes to
// change what the accessors report.
//
// Parse checks the line structure (v o s t m c b, ports, payload types) and
// caps every size a peer controls. Attribute values are checked only when an
// accessor reads them: the row accessors return an error naming the bad row,
// so a caller decides whether one odd candidate spoils the description.
//
// Plain values; no thread-safety of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "rtc/sdp/candidate.h"

namespace qv::rtc::sdp {

// Limits on what Parse accepts; every one is far above what a browser sends.
inline constexpr std::size_t kMaxSdpBytes = 256 * 1024;
inline constexpr std::size_t kMaxLines = 8192;
inline constexpr std::size_t kMaxMediaSections = 256;
inline constexpr std::size_t kMaxAttributesPerSection = 2048;
inline constexpr std::size_t kMaxFormatsPerMedia = 128;

// "a=key" (no value) or "a=key:value" (value, possibly empty).
struct Attribute {
  std::string key;
  std::optional<std::string> value;

  // The value, or empty when there is none.
  std::string_view ValueText() const {
    return value ? std::string_view(*value) : std::string_view();
  }
  bool operator==(const Attribute&) const = default;
};

// o=<username> <sess-id> <sess-version> <nettype> <addrtype> <address>.
// The numbers stay text so that leading zeros survive a round trip.
struct Origin {
  std::string username = "-";
  std::string session_id = "0";
  std::string session_version = "0";
  std::string net_type = "IN";
  std::string address_type = "IP4";
  std::string address = "127.0.0.1";
  bool operator==(const Origin&) const = default;
};

// c=<nettype> <addrtype> <connection-address>.
struct Connection {
  std::string net_type = "IN";
  std::string address_type = "IP4";
  std::string address = "0.0.0.0";
  bool operator==(const Connection&) const = default;
};

// b=<bwtype>:<bandwidth>.
struct Bandwidth {
  std::string type;
  std::string value;
  bool operator==(const Bandwidth&) const = default;
};

// t=<start> <stop> and the r= lines that belong to it.
struct Timing {
  std::string start = "0";
  std::string stop = "0";
  std::vector<std::string> repeats;
  bool operator==(const Timing&) const = default;
};

enum class Direction { kSendRecv, kSendOnly, kRecvOnly, kInactive };
std::string_view ToString(Direction direction);
std::optional<Direction> ParseDirection(std::string_view text);

// a=setup (RFC 4145 / 5763).
enum class SetupRole { kActive, kPassive, kActPass, kHoldConn };
std::string_view ToString(SetupRole role);

struct Feedback {
  std::string type;                      // "nack", "transport-cc" ...
  std::optional<std::string> parameter;  // "pli" for "nack pli"
  bool operator==(const Feedback&) const = default;
};

// One payload type of an RTP m-section, folded from its rtpmap, fmtp and
// rtcp-fb rows.
struct Codec {
  std::uint8_t payload_type = 0;
  std::string name;  // as written in the rtpmap: "VP8", "opus", "H264"
  std::uint32_t clock_rate = 0;
  std::optional<std::uint32_t> channels;
  // The fmtp text after the payload type, and its ';'-separated parameters
  // in order; a parameter without '=' has an empty value ("0-15" of
  // telephone-event).
  std::optional<std::string> fmtp;
  std::vector<std::pair<std::string, std::string>> parameters;
  // Rows for this payload type and the "*" rows, in attribute order.
  std::vector<Feedback> feedback;

  std::optional<std::string_view> Parameter(std::string_view key) const;
  bool operator==(const Codec&) const = default;
};

struct Fingerprint {
  std::string algorithm;  // "sha-256"
  std::string value;      // "AB:CD:..."
  bool operator==(const Fingerprint&) const = default;
};

// a=extmap:<id>[/<direction>] <uri> [<attributes>] (RFC 8285).
struct Extmap {
  std::uint16_t id = 0;  // 1..255
  std::optional<Direction> direction;
  std::string uri;
  std::optional<std::string> attributes;
  bool operator==(const Extmap&) const = default;
};

// a=msid:<stream-id> [<track-id>] (RFC 8830).
struct Msid {
  std::string stream_id;
  std::optional<std::string> track_id;
  bool operator==(const Msid&) const = default;
};

// a=ssrc:<ssrc> <attribute>[:<value>] (RFC 5576).
struct SsrcAttribute {
  std::uint32_t ssrc = 0;
  std::string attribute;  // "cname", "msid" ...
  std::optional<std::string> value;
  bool operator==(const SsrcAttribute&) const = default;
};

// a=ssrc-group:<semantics> <ssrc> ...
struct SsrcGroup {
  std::string semantics;  // "FID", "SIM" ...
  std::vector<std::uint32_t> ssrcs;
  bool operator==(const SsrcGroup&) const = default;
};

// a=group:<semantics> <mid> ... (RFC 5888).
struct Group {
  std::string semantics;  // "BUNDLE", "LS" ...
  std::vector<std::string> mids;
  bool operator==(const Group&) const = default;
};

// Edits on an attribute list, shared by the session and media levels.
// Set keeps the position of the first attribute with the key (so a
// rewritten description still reads in its original order), drops any
// later ones, and appends when there was none.
const Attribute* FindAttribute(const std::vector<Attribute>& attributes, std::string_view key);
std::vector<std::string_view> AttributeValues(const std::vector<Attribute>& attributes,
                                              std::string_view key);
bool HasAttribute(const std::vector<Attribute>& attributes, std::string_view key);
void AddAttribute(std::vector<Attribute>& attributes, std::string key,
                  std::optional<std::string> value = std::nullopt);
void SetAttribute(std::vector<Attribute>& attributes, std::string_view key,
                  std::optional<std::string> value = std::nullopt);
// Replaces the value of the first attribute with `key` and value `old_value`;
// false when there is none.
bool ReplaceAttribute(std::vector<Attribute>& attributes, std::string_view key,
                      std::string_view old_value, std::optional<std::string> new_value);
// Removes every attribute with `key` (and, when given, that exact value);
// returns how many went.
std::size_t RemoveAttributes(std::vector<Attribute>& attributes, std::string_view key);
std::size_t RemoveAttributes(std::vector<Attribute>& attributes, std::string_view key,
                             std::string_view value);

struct MediaDescription {
  std::string media;  // "audio", "video", "application"
  std::uint16_t port = 9;
  std::optional<std::uint32_t> port_count;  // the "/2" of "9/2"
  std::string protocol;                     // "UDP/TLS/RTP/SAVPF"
  std::vector<std::string> formats;         // payload types, or "webrtc-datachannel"
  std::optional<std::string> title;         // i=
  std::vector<Connection> connections;
  std::vector<Bandwidth> bandwidths;
  std::optional<std::string> key;  // k=
  std::vector<Attribute> attributes;

  bool IsRtp() const;  // the protocol carries RTP, so formats are payload types

  std::optional<std::string_view> Mid() const;
  // The last of sendrecv/sendonly/recvonly/inactive; sendrecv when none.
  Direction GetDirection() const;
  // Replaces every direction attribute by one, where the first one was.
  void SetDirection(Direction direction);

  // One Codec per m-line format in m-line order (the preference order); a
  // format without an rtpmap row gets its static name (RFC 3551) or none.
  Result<std::vector<Codec>> Codecs() const;

  // Media-level only; see IceParametersFor for the session fallback.
  std::optional<std::string_view> IceUfrag() const;
  std::optional<std::string_view> IcePwd() const;
  std::vector<std::string> IceOptions() const;
  Result<std::vector<Fingerprint>> Fingerprints() const;
  // Absent or not one of the four roles: nullopt.
  std::optional<SetupRole> Setup() const;
  Result<std::vector<Candidate>> Candidates() const;
  // Appends an a=candidate line.
  void AddCandidate(const Candidate& candidate);
  bool EndOfCandidates() const;
  Result<std::vector<Extmap>> Extmaps() const;
  Result<std::vector<Msid>> Msids() const;
  Result<std::vector<SsrcAttribute>> Ssrcs() const;
  Result<std::vector<SsrcGroup>> SsrcGroups() const;
  bool RtcpMux() const;
  bool RtcpRsize() const;
  // Absent or malformed: nullopt (the caller applies the RFC 8841 default).
  std::optional<std::uint16_t> SctpPort() const;
  std::optional<std::uint64_t> MaxMessageSize() const;

  bool operator==(const MediaDescription&) const = default;
};

struct SessionDescription {
  Origin origin;
  std::string session_name = "-";
  std::optional<std::string> information;  // i=
  std::optional<std::string> uri;          // u=
  std::vector<std::string> emails;         // e=
  std::vector<std::string> phones;         // p=
  std::optional<Connection> connection;
  std::vector<Bandwidth> bandwidths;
  std::vector<Timing> timings = {Timing{}};
  std::optional<std::string> time_zones;  // z=
  std::optional<std::string> key;         // k=
  std::vector<Attribute> attributes;
  std::vector<MediaDescription> media;

  // Every a=group row; blank-separated, so a stray double blank is no error.
  std::vector<Group> Groups() const;
  // The mids of every a=group:BUNDLE, one list per group.
  std::vector<std::vector<std::string>> BundleGroups() const;
  std::optional<std::string_view> IceUfrag() const;
  std::optional<std::string_view> IcePwd() const;
  std::vector<std::string> IceOptions() const;
  Result<std::vector<Fingerprint>> Fingerprints() const;
  const MediaDescription* FindMedia(std::string_view mid) const;
  MediaDescription* FindMedia(std::string_view mid);

  bool operator==(const SessionDescription&) const = default;
};

// ICE credentials for one m-section: media level first, then session level.
struct IceParameters {
  std::optional<std::string> ufrag;
  std::optional<std::string> pwd;
  std::vector<std::string> options;
  bool operator==(const IceParameters&) const = default;
};
IceParameters IceParametersFor(const SessionDescription& session, const MediaDescription& media);

// Accepts CRLF or LF line ends; a blank line is only allowed at the end.
Result<SessionDescription> Parse(std::string_view text);

// CRLF lines in RFC 8866 order. The fields must not hold CR, LF or NUL
// (nothing Parse returns does; an edit that adds them is the caller's bug).
std::string Write(const SessionDescription& description);

// The fixed errors of RemoteFingerprint; the other failures wrap neither.
const Error& ErrNoFingerprint();            // "sdp: no DTLS fingerprint"
const Error& ErrConflictingFingerprints();  // "sdp: conflicting DTLS fingerprints"

// The one DTLS certificate fingerprint a remote description pins: every
// m-section's (each falling back to the session level) must agree. Only
// sha-256 is accepted; the value comes back with upper-case hex.
Result<Fingerprint> RemoteFingerprint(const SessionDescription& description);

// The 32 bytes of a sha-256 fingerprint value "AB:CD:..." (either case).
Result<std::vector<std::uint8_t>> FingerprintBytes(std::string_view value);

}  // namespace qv::rtc::sdp
