#include "video/gpupipe/protocol.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "core/checked_math.h"

namespace qv::gpupipe {
namespace {

constexpr std::uint8_t kMagic[4] = {'G', 'P', 'P', '1'};
// Payloads above this are read in growing steps, so that a length the child
// claims but never sends does not commit its whole size at once.
constexpr std::size_t kFirstReadStep = std::size_t{1} << 20;

std::uint16_t LoadU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t LoadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t LoadU64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(LoadU32(p)) |
         (static_cast<std::uint64_t>(LoadU32(p + 4)) << 32);
}

// Little-endian writer.
class Enc {
 public:
  void U16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v));
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // The text cut to kMaxText bytes.
  void Str(std::string_view s) {
    s = s.substr(0, kMaxText);
    U16(static_cast<std::uint16_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void Bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Reserve(std::size_t n) { out_.reserve(n); }
  std::vector<std::uint8_t> Take() && { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// Cursor over a payload. The first failure is kept; every later read then
// yields nothing (zero values), so a decoder reads its whole layout and
// checks once.
class Dec {
 public:
  explicit Dec(std::span<const std::uint8_t> p) : p_(p) {}

  std::optional<std::span<const std::uint8_t>> Take(std::size_t n) {
    if (err_) return std::nullopt;
    if (p_.size() - off_ < n) {
      err_ = ProtoErr("payload truncated");
      return std::nullopt;
    }
    auto out = p_.subspan(off_, n);
    off_ += n;
    return out;
  }
  std::uint32_t U32() {
    auto b = Take(4);
    return b ? LoadU32(b->data()) : 0;
  }
  std::uint64_t U64() {
    auto b = Take(8);
    return b ? LoadU64(b->data()) : 0;
  }
  std::string Str() {
    auto len = Take(2);
    if (!len) return {};
    const std::uint16_t n = LoadU16(len->data());
    if (n > kMaxText) {
      err_ = ProtoErr("text field %d bytes", n);
      return {};
    }
    auto b = Take(n);
    if (!b) return {};
    return std::string(reinterpret_cast<const char*>(b->data()), b->size());
  }
  // The first failure, or trailing bytes when there was none.
  std::optional<Error> Done() {
    if (!err_ && off_ != p_.size()) err_ = ProtoErr("%d trailing bytes", p_.size() - off_);
    return err_;
  }
  const std::optional<Error>& err() const { return err_; }
  std::size_t offset() const { return off_; }
  std::size_t remaining() const { return p_.size() - off_; }

 private:
  std::span<const std::uint8_t> p_;
  std::size_t off_ = 0;
  std::optional<Error> err_;
};

bool EncodeSizeOK(std::uint32_t v) { return v >= kMinEncodeSize && v <= kMaxEncodeSize; }

}  // namespace

bool IsDisplayDeviceName(std::string_view s) {
  constexpr std::string_view kPrefix = R"(\\.\DISPLAY)";
  if (!s.starts_with(kPrefix)) return false;
  const std::string_view digits = s.substr(kPrefix.size());
  if (digits.empty() || digits.size() > 3) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string FormatValue(const ChildError& e) {
  return Sprintf("gpupipe child: %s hr=0x%08X: %s", e.stage, e.hr, e.text);
}

Error ToError(ChildError e) {
  std::string text = FormatValue(e);
  return Error::WithValue(std::move(text), std::move(e));
}

std::string FormatValue(const NativeError& e) {
  return Sprintf("gpupipe: %s hr=0x%08X", e.stage, e.hr);
}

Error ToError(NativeError e) {
  std::string text = FormatValue(e);
  return Error::WithValue(std::move(text), std::move(e));
}

Result<void> StartRequest::Validate() const {
  if (!monitor.empty() && !IsDisplayDeviceName(monitor)) {
    return Fail(ProtoErr("monitor name %q", monitor));
  }
  if ((width == 0) != (height == 0)) {
    return Fail(ProtoErr("width and height must both be set or both be 0"));
  }
  if (width != 0 &&
      (!EncodeSizeOK(width) || !EncodeSizeOK(height) || width % 2 != 0 || height % 2 != 0)) {
    return Fail(ProtoErr("encoder size %dx%d", width, height));
  }
  if (fps < 1 || fps > 120) return Fail(ProtoErr("fps %d", fps));
  if (!ValidBitrate(bitrate_kbps)) return Fail(ProtoErr("bitrate %d kbps", bitrate_kbps));
  if (flags >= 16) return Fail(ProtoErr("unknown start flags 0x%x", flags));
  return {};
}

bool ValidBitrate(std::uint32_t kbps) { return kbps >= kMinBitrateKbps && kbps <= kMaxBitrateKbps; }

Result<void> WriteMessage(ByteWriter& w, std::uint16_t type, std::uint32_t seq,
                          std::span<const std::uint8_t> payload) {
  if (payload.size() > UINT32_MAX) return Fail(ProtoErr("payload %d bytes", payload.size()));
  Enc e;
  e.Reserve(kHeaderSize + payload.size());
  e.Bytes(kMagic);
  e.U16(type);
  e.U16(0);
  e.U32(seq);
  e.U32(static_cast<std::uint32_t>(payload.size()));
  e.Bytes(payload);
  const std::vector<std::uint8_t> frame = std::move(e).Take();
  return w.WriteAll(frame);
}

Result<Message> ReadMessage(ByteReader& r, std::int64_t limit, Header* header) {
  std::uint8_t raw[kHeaderSize];
  if (auto ok = ReadFull(r, raw); !ok) return Fail(ok.error());
  Message m;
  m.header.type = LoadU16(raw + 4);
  m.header.seq = LoadU32(raw + 8);
  m.header.length = LoadU32(raw + 12);
  if (header != nullptr) *header = m.header;
  if (std::memcmp(raw, kMagic, sizeof kMagic) != 0) return Fail(ProtoErr("bad magic"));
  if (LoadU16(raw + 6) != 0) return Fail(ProtoErr("reserved field set"));
  // The length is a u32 and the limit an int64: compared as int64, exactly.
  if (static_cast<std::int64_t>(m.header.length) > limit) {
    return Fail(ProtoErr("type %d payload %d exceeds %d", m.header.type, m.header.length, limit));
  }
  const std::size_t length = m.header.length;
  std::size_t have = 0;
  while (have < length) {
    const std::size_t target =
        have == 0 ? std::min(length, kFirstReadStep) : std::min(length, have * 2);
    m.payload.resize(target);
    auto ok = ReadFull(r, std::span<std::uint8_t>(m.payload).subspan(have, target - have));
    if (!ok) {
      if (Is(ok.error(), ErrEOF())) return Fail(ErrUnexpectedEOF());
      return Fail(ok.error());
    }
    have = target;
  }
  return m;
}

std::int64_t MaxFramePayload(std::uint32_t out_w, std::uint32_t out_h) {
  // Two u32 factors and a factor of 2 stay below 2^65; the checked product
  // saturates instead of wrapping for sizes no Ready can carry.
  std::int64_t pixels_bytes = INT64_MAX - kFrameFixedSize;
  if (auto px = CheckedMul(std::int64_t{out_w}, std::int64_t{out_h})) {
    if (auto b = CheckedMul(*px, std::int64_t{2})) pixels_bytes = std::min(*b, pixels_bytes);
  }
  return std::max<std::int64_t>(pixels_bytes, std::int64_t{1} << 20) + kFrameFixedSize;
}

std::vector<std::uint8_t> EncodeStart(const StartRequest& req) {
  Enc e;
  e.Reserve(kMaxRequestPayload);
  e.U32(kStartVersion);
  e.U32(req.width);
  e.U32(req.height);
  e.U32(req.fps);
  e.U32(req.bitrate_kbps);
  e.U32(req.flags);
  e.Str(req.monitor);
  return std::move(e).Take();
}

std::vector<std::uint8_t> EncodeNext(const NextRequest& req) {
  Enc e;
  e.U32(req.wait_ms);
  e.U32(req.skip_unchanged ? 1 : 0);
  return std::move(e).Take();
}

std::vector<std::uint8_t> EncodeU32(std::uint32_t v) {
  Enc e;
  e.U32(v);
  return std::move(e).Take();
}

Result<Ready> DecodeReady(std::span<const std::uint8_t> payload) {
  Dec d(payload);
  Ready r;
  r.src_w = d.U32();
  r.src_h = d.U32();
  r.out_w = d.U32();
  r.out_h = d.U32();
  r.vendor = d.U32();
  r.flags = d.U32();
  r.adapter = d.Str();
  r.mft = d.Str();
  r.props = d.Str();
  if (auto err = d.Done()) return Fail(*err);
  if (!EncodeSizeOK(r.out_w) || !EncodeSizeOK(r.out_h) || r.src_w == 0 || r.src_h == 0) {
    return Fail(ProtoErr("ready geometry %dx%d -> %dx%d", r.src_w, r.src_h, r.out_w, r.out_h));
  }
  return r;
}

Result<Reply> DecodeFrame(std::vector<std::uint8_t> payload) {
  Dec d(payload);
  Reply r;
  r.type = kMsgFrame;
  r.revision = d.U64();
  r.flags = d.U32();
  r.timings.acquire_us = d.U32();
  r.timings.convert_us = d.U32();
  r.timings.encode_us = d.U32();
  r.timings.total_us = d.U32();
  r.timings.age_us = d.U32();
  r.timings.stale_us = d.U32();
  r.timings.convert_gpu_us = d.U32();
  r.timings.encoder_us = d.U32();
  if (d.err()) return Fail(*d.err());
  if (r.flags >= 8 || d.remaining() == 0) {
    return Fail(ProtoErr("frame flags 0x%x, %d bytes", r.flags, d.remaining()));
  }
  r.data_offset = d.offset();
  r.payload = std::move(payload);
  return r;
}

Result<Reply> DecodeUnchanged(std::span<const std::uint8_t> payload) {
  Dec d(payload);
  Reply r;
  r.type = kMsgUnchanged;
  r.revision = d.U64();
  r.flags = d.U32();
  r.timings.acquire_us = d.U32();
  if (auto err = d.Done()) return Fail(*err);
  if (r.flags >= 2) return Fail(ProtoErr("unchanged flags 0x%x", r.flags));
  return r;
}

Result<Reply> DecodeGeometry(std::span<const std::uint8_t> payload) {
  Dec d(payload);
  Reply r;
  r.type = kMsgGeometry;
  r.new_w = d.U32();
  r.new_h = d.U32();
  if (auto err = d.Done()) return Fail(*err);
  return r;
}

Result<ChildError> DecodeError(std::span<const std::uint8_t> payload) {
  Dec d(payload);
  ChildError e;
  e.hr = d.U32();
  e.stage = d.Str();
  e.text = d.Str();
  if (auto err = d.Done()) return Fail(*err);
  return e;
}

}  // namespace qv::gpupipe
