// The viewer's offered video rows and how they meet the host's registered
// rows: the reader of an offer's video payload types, format parameters,
// the pairing of offered rows with the host's rows, whether a started
// encoder can produce what a row asks, and the H.265 level rule. Pure
// functions of their inputs: malformed lines and parameters are skipped,
// never guessed at.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/peer/media_engine.h"

namespace qv::webrtc {

using rtc::peer::CodecParameters;

// One geometry a stream may have to carry, in encoder pixels; prints as
// "{1920 1080}" (a list of them as "[{1920 1080} {1280 720}]").
struct Geometry {
  int width = 0;
  int height = 0;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};
std::string FormatValue(const Geometry& g);

// Every video row of the offer in payload-type order of its m=video lines:
// rows need an rtpmap; rtx, red and ulpfec rows and rows whose fmtp names an
// "apt" are skipped; payload types must be 0..255 and count once (a
// repeated payload type keeps its first row).
std::vector<CodecParameters> ParseVideoCodecsFromSDP(std::string_view sdp);

// "VP8" → "video/VP8", "HEVC"/"H265" → "video/H265", ... (case-insensitive);
// an unknown name is kept as written after "video/".
std::string CanonicalVideoMime(std::string_view encoding_name);

// Parameter names lower-cased, values as written; a later key wins.
using FmtpParams = std::map<std::string, std::string, std::less<>>;
FmtpParams ParseFmtpParameters(std::string_view line);

// "video/H264/90000 fmtp=\"...\", video/VP8/90000" (eight rows at most, then
// "...").
std::string SummarizeOfferedCodecs(std::span<const CodecParameters> rows);

// A viewer's row and the host's registered row that accepts it.
struct OfferedCodecCandidate {
  CodecParameters remote;
  CodecParameters local;
  // What the answer carries: the remote's row with the local feedback.
  CodecParameters Params() const;
};

// Offered rows of `mime` paired with the registered rows: ordered by the
// host's registration, then by the offer; each offered payload type once.
std::vector<OfferedCodecCandidate> OfferedCandidates(std::span<const CodecParameters> offered,
                                                     std::span<const CodecParameters> registered,
                                                     std::string_view mime);

bool CodecParametersCompatible(const OfferedCodecCandidate& candidate);
bool H265FmtpCompatible(const FmtpParams& offered, const FmtpParams& registered);

// The first two bytes of a profile-level-id as four lower-case hex digits;
// empty when it is not hexadecimal of at least two bytes (an odd length
// included).
std::string ProfileLevelIDBytes(std::string_view profile_level_id);

// Whether an encoder of `codec` ("AV1", "H265", "VP8") with `profile` can
// produce what `row` asks.
bool EncoderCanProduce(std::string_view codec, std::string_view profile,
                       const CodecParameters& row);
// "2" for a Main 10 profile name, "1" for Main, else empty.
std::string HevcProfileID(std::string_view profile);

// The offered "level-id" when it is a decimal integer above 0.
std::optional<int> H265LevelIDCFromFmtp(std::string_view line);
// The lowest level_idc of the H.265 general-tier table that holds every
// geometry at `fps`; none for no geometry, fps below 1, a side below 1 or an
// overflow.
std::optional<int> H265RequiredLevelIDC(std::span<const Geometry> geometries, int fps);

struct ServesVerdict {
  bool serves = false;
  std::string why;  // when it does not
};
ServesVerdict H265OfferServesGeometries(std::string_view line, std::span<const Geometry> geometries,
                                        int fps);

}  // namespace qv::webrtc
