// GPP1, the wire protocol between the agent and a GPU pipeline child: the
// agent writes requests to the child's standard input and reads answers from
// its standard output. Every message is a 16-byte little-endian header
// ("GPP1", u16 type, u16 reserved 0, u32 seq, u32 payload length) followed by
// its payload. One request is outstanding at a time: Start, Next and Stop
// each get one answer, SetBitrate and RequestKeyframe none, and the child may
// send an Error in place of any answer.
//
// Everything the child sends is outside input: ReadMessage checks the
// payload length against the caller's limit before allocating, and every
// decoder refuses truncated, oversized and trailing data with a protocol
// error (ErrGPUPipeProtocol wrapped with a detail). Plain functions, no
// state; safe from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "video/gpupipe/errors.h"
#include "video/gpupipe/stream.h"

namespace qv::gpupipe {

// Message types.
inline constexpr std::uint16_t kMsgStart = 1;
inline constexpr std::uint16_t kMsgNext = 2;
inline constexpr std::uint16_t kMsgSetBitrate = 3;
inline constexpr std::uint16_t kMsgRequestKeyframe = 4;
inline constexpr std::uint16_t kMsgStop = 5;
inline constexpr std::uint16_t kMsgReady = 16;
inline constexpr std::uint16_t kMsgFrame = 17;
inline constexpr std::uint16_t kMsgUnchanged = 18;
inline constexpr std::uint16_t kMsgGeometry = 19;
inline constexpr std::uint16_t kMsgError = 20;
inline constexpr std::uint16_t kMsgStopped = 21;

inline constexpr std::size_t kHeaderSize = 16;
// The longest text field, in bytes.
inline constexpr std::size_t kMaxText = 160;
// The StartRequest version on the wire.
inline constexpr std::uint32_t kStartVersion = 2;
// The limit on the child's payloads until a Ready has been accepted.
inline constexpr std::int64_t kStartupPayloadLimit = 4096;
// The fixed part of a Frame payload: revision, flags and eight timings.
inline constexpr std::int64_t kFrameFixedSize = 44;
// The longest request the agent sends: a Start with the longest name.
inline constexpr std::size_t kMaxRequestPayload = 26 + kMaxText;
inline constexpr std::uint32_t kMaxWaitMS = 1000;
inline constexpr std::uint32_t kMinBitrateKbps = 100;
inline constexpr std::uint32_t kMaxBitrateKbps = 200000;
inline constexpr std::uint32_t kMinEncodeSize = 64;
inline constexpr std::uint32_t kMaxEncodeSize = 7680;

// Start flags, named after the feature switches that set them.
inline constexpr std::uint32_t kStartFlagPresetProps = 1;
inline constexpr std::uint32_t kStartFlagDisplayAwake = 2;
inline constexpr std::uint32_t kStartFlagPriority = 4;
inline constexpr std::uint32_t kStartFlagRGBInput = 8;

// Frame flag bit 0.
inline constexpr std::uint32_t kFrameFlagKey = 1;

struct Header {
  std::uint16_t type = 0;
  std::uint32_t seq = 0;
  std::uint32_t length = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

struct Message {
  Header header;
  std::vector<std::uint8_t> payload;
};

// What to capture and encode. Width and Height 0 leave the size to the child.
struct StartRequest {
  std::string monitor;  // a display device name, or empty for the primary
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t flags = 0;

  // The first rule the request breaks, as a protocol error.
  Result<void> Validate() const;
};

struct NextRequest {
  std::uint32_t wait_ms = 0;
  bool skip_unchanged = false;
};

// The child's answer to Start.
struct Ready {
  std::uint32_t src_w = 0;  // captured display size
  std::uint32_t src_h = 0;
  std::uint32_t out_w = 0;  // encoded size
  std::uint32_t out_h = 0;
  std::uint32_t vendor = 0;
  std::uint32_t flags = 0;  // the child's own; passed on unread
  std::string adapter;
  std::string mft;
  std::string props;

  friend bool operator==(const Ready&, const Ready&) = default;
};

// Microsecond timings of one frame as the child measured them.
struct Timings {
  std::uint32_t acquire_us = 0;
  std::uint32_t convert_us = 0;
  std::uint32_t encode_us = 0;
  std::uint32_t total_us = 0;
  std::uint32_t age_us = 0;
  std::uint32_t stale_us = 0;
  std::uint32_t convert_gpu_us = 0;
  std::uint32_t encoder_us = 0;

  friend bool operator==(const Timings&, const Timings&) = default;
};

// The agent's reading of an answer to Next: a Frame, Unchanged or Geometry.
struct Reply {
  std::uint16_t type = 0;
  std::uint64_t revision = 0;
  std::uint32_t flags = 0;
  Timings timings;          // from an Unchanged only acquire_us
  std::uint32_t new_w = 0;  // from a Geometry
  std::uint32_t new_h = 0;
  // A Frame keeps its whole payload; the encoded frame is the part from
  // data_offset on, so a large frame is never copied out of it.
  std::vector<std::uint8_t> payload;
  std::size_t data_offset = 0;

  // The encoded frame; empty for Unchanged and Geometry.
  std::span<const std::uint8_t> Data() const {
    return std::span<const std::uint8_t>(payload).subspan(std::min(data_offset, payload.size()));
  }
  // A Frame with flag bit 0.
  bool Key() const { return type == kMsgFrame && (flags & kFrameFlagKey) != 0; }
};

// The child's report of its own failure.
struct ChildError {
  std::string stage;
  std::uint32_t hr = 0;  // a platform status code
  std::string text;
};
// "gpupipe child: <stage> hr=0x<HR, 8 upper-case digits>: <text>".
std::string FormatValue(const ChildError& e);
// An Error with that text that carries the record (As<ChildError>).
Error ToError(ChildError e);

// A failure of the native layer. Nothing on this platform makes one, but
// callers test errors for it beside ChildError.
struct NativeError {
  std::string stage;
  std::uint32_t hr = 0;
};
// "gpupipe: <stage> hr=0x<HR>".
std::string FormatValue(const NativeError& e);
Error ToError(NativeError e);

// "gpupipe: protocol error: <detail>", Is ErrGPUPipeProtocol.
template <class... Args>
Error ProtoErr(std::string_view format, const Args&... args) {
  return Errorf("%w: %s", ErrGPUPipeProtocol(), Sprintf(format, args...));
}

// One message in one write of 16 + payload bytes; the writer's error is the
// result.
Result<void> WriteMessage(ByteWriter& w, std::uint16_t type, std::uint32_t seq,
                          std::span<const std::uint8_t> payload);

// Reads one message whose payload may be at most `limit` bytes. The end of
// the stream before or inside the header is ErrEOF or ErrUnexpectedEOF, a
// short payload ErrUnexpectedEOF; a bad magic, a set reserved field or a
// length above the limit is a protocol error. When `header` is given it
// receives the header whenever all 16 bytes were read, also when the length
// was refused.
Result<Message> ReadMessage(ByteReader& r, std::int64_t limit, Header* header = nullptr);

// The payload limit once a Ready of out_w × out_h has been accepted:
// max(out_w × out_h × 2, 1 MiB) + 44.
std::int64_t MaxFramePayload(std::uint32_t out_w, std::uint32_t out_h);

bool ValidBitrate(std::uint32_t kbps);

// A display device name as the child's platform spells it: two backslashes,
// a point, a backslash, "DISPLAY" and one to three decimal digits.
bool IsDisplayDeviceName(std::string_view s);

std::vector<std::uint8_t> EncodeStart(const StartRequest& req);
std::vector<std::uint8_t> EncodeNext(const NextRequest& req);
std::vector<std::uint8_t> EncodeU32(std::uint32_t v);

Result<Ready> DecodeReady(std::span<const std::uint8_t> payload);
// Takes the payload so that the frame's bytes stay where they are.
Result<Reply> DecodeFrame(std::vector<std::uint8_t> payload);
Result<Reply> DecodeUnchanged(std::span<const std::uint8_t> payload);
Result<Reply> DecodeGeometry(std::span<const std::uint8_t> payload);
Result<ChildError> DecodeError(std::span<const std::uint8_t> payload);

}  // namespace qv::gpupipe
