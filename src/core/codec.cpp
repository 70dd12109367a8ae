#include "core/codec.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace qv {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;

using DecodeMap = std::array<std::uint8_t, 256>;

constexpr DecodeMap MakeDecodeMap(std::string_view alphabet) {
  DecodeMap map{};
  for (auto& v : map) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    map[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return map;
}

constexpr std::string_view kBase64Std =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kHexLower = "0123456789abcdef";

constexpr DecodeMap kBase64StdMap = MakeDecodeMap(kBase64Std);
constexpr DecodeMap kBase64UrlMap = MakeDecodeMap(kBase64Url);
constexpr DecodeMap kBase32StdMap = MakeDecodeMap(kBase32Std);

std::string_view AsChars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::uint8_t At(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

Error CorruptBase64(std::size_t offset) {
  return Error::New("illegal base64 data at input byte " + std::to_string(offset));
}

Error CorruptBase32(std::size_t offset) {
  return Error::New("illegal base32 data at input byte " + std::to_string(offset));
}

// Appends the encoding of src to out.
void AppendBase64(std::string_view src, std::string_view alphabet, bool pad, std::string& out) {
  const std::size_t start = out.size();
  out.reserve(start + (src.size() + 2) / 3 * 4);
  out.resize(start + src.size() / 3 * 4);
  char* o = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= src.size(); i += 3) {
    const std::uint32_t v = At(src, i) << 16 | At(src, i + 1) << 8 | At(src, i + 2);
    *o++ = alphabet[v >> 18 & 0x3F];
    *o++ = alphabet[v >> 12 & 0x3F];
    *o++ = alphabet[v >> 6 & 0x3F];
    *o++ = alphabet[v & 0x3F];
  }
  const std::size_t rest = src.size() - i;
  if (rest == 0) return;
  std::uint32_t v = At(src, i) << 16;
  if (rest == 2) v |= At(src, i + 1) << 8;
  out += alphabet[v >> 18 & 0x3F];
  out += alphabet[v >> 12 & 0x3F];
  if (rest == 2) {
    out += alphabet[v >> 6 & 0x3F];
    if (pad) out += '=';
  } else if (pad) {
    out += "==";
  }
}

std::string EncodeBase64(std::string_view src, std::string_view alphabet, bool pad) {
  std::string out;
  AppendBase64(src, alphabet, pad, out);
  return out;
}

// Go's base64 decodeQuantum loop in strict mode, without its newline skipping,
// so that the reported offsets are the ones Go reports for the same text.
// Decodes into out (its old contents replaced, its capacity kept). On an
// error out holds what was decoded before it.
Result<void> DecodeBase64To(std::string_view src, const DecodeMap& map, bool padded,
                            std::string& out) {
  out.clear();
  out.reserve(src.size() / 4 * 3 + 2);
  std::size_t si = 0;
  // Whole quanta of four letters, all but the last one (which may carry
  // padding), go straight through; the first quantum with anything else in
  // it, and everything after, takes the careful way below.
  if (src.size() > 4) {
    out.resize((src.size() - 1) / 4 * 3);
    char* o = out.data();
    const std::size_t fast_end = (src.size() - 1) / 4 * 4;
    for (; si < fast_end; si += 4) {
      const std::uint32_t a = map[At(src, si)], b = map[At(src, si + 1)], c = map[At(src, si + 2)],
                          d = map[At(src, si + 3)];
      if ((a | b | c | d) & 0xC0) break;
      const std::uint32_t val = a << 18 | b << 12 | c << 6 | d;
      *o++ = static_cast<char>(val >> 16 & 0xFF);
      *o++ = static_cast<char>(val >> 8 & 0xFF);
      *o++ = static_cast<char>(val & 0xFF);
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
  }
  while (si < src.size()) {
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    std::size_t trailing = 0;  // offset of data after the padding, 0 for none
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 1 || padded) return Fail(CorruptBase64(si - j));
        dlen = j;
        break;
      }
      const std::uint8_t in = At(src, si++);
      const std::uint8_t v = map[in];
      if (v != kInvalid) {
        dbuf[j] = v;
        continue;
      }
      if (!padded || in != '=') return Fail(CorruptBase64(si - 1));
      if (j < 2) return Fail(CorruptBase64(si - 1));
      if (j == 2) {  // "==" expected; the first one is consumed
        if (si == src.size()) return Fail(CorruptBase64(src.size()));
        if (src[si] != '=') return Fail(CorruptBase64(si - 1));
        ++si;
      }
      if (si < src.size()) trailing = si;
      dlen = j;
      break;
    }
    const std::uint32_t val = std::uint32_t{dbuf[0]} << 18 | std::uint32_t{dbuf[1]} << 12 |
                              std::uint32_t{dbuf[2]} << 6 | dbuf[3];
    const auto b0 = static_cast<char>(val >> 16 & 0xFF);
    const auto b1 = static_cast<char>(val >> 8 & 0xFF);
    const auto b2 = static_cast<char>(val & 0xFF);
    switch (dlen) {
      case 4:
        out += b0;
        out += b1;
        out += b2;
        break;
      case 3:
        if (b2 != 0) return Fail(CorruptBase64(si - 1));
        out += b0;
        out += b1;
        break;
      case 2:
        if (b1 != 0 || b2 != 0) return Fail(CorruptBase64(si - 2));
        out += b0;
        break;
      default:
        break;
    }
    if (trailing != 0) return Fail(CorruptBase64(trailing));
    if (dlen < 4) break;
  }
  return {};
}

Result<std::string> DecodeBase64(std::string_view src, const DecodeMap& map, bool padded) {
  std::string out;
  if (auto ok = DecodeBase64To(src, map, padded, out); !ok) return Fail(ok.error());
  return out;
}

std::string EncodeBase32(std::string_view src, bool pad) {
  std::string out;
  out.reserve((src.size() + 4) / 5 * 8);
  for (std::size_t i = 0; i < src.size(); i += 5) {
    const std::size_t n = std::min<std::size_t>(5, src.size() - i);
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 5; ++k) v = v << 8 | (k < n ? At(src, i + k) : 0);
    // Characters that carry at least one input bit: ceil(8n / 5).
    const std::size_t chars = (n * 8 + 4) / 5;
    for (std::size_t k = 0; k < 8; ++k) {
      if (k < chars) {
        out += kBase32Std[v >> (35 - 5 * k) & 0x1F];
      } else if (pad) {
        out += '=';
      }
    }
  }
  return out;
}

// Go's base32 decode loop, with three additions that make it strict: nothing
// may follow the padding, the unpadded form refuses lengths that no byte count
// encodes to (Go drops those characters), and spare bits must be zero.
Result<std::string> DecodeBase32(std::string_view src, bool padded) {
  const std::size_t olen = src.size();
  std::string out;
  out.reserve(olen / 8 * 5 + 4);
  std::size_t pos = 0;
  while (pos < olen) {
    const std::size_t start = pos;
    std::uint8_t d[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t dlen = 8;
    bool end = false;
    for (std::size_t j = 0; j < 8;) {
      if (pos == olen) {
        if (padded) return Fail(CorruptBase32(olen - j));
        dlen = j;
        end = true;
        if (j == 1 || j == 3 || j == 6) return Fail(CorruptBase32(olen - j));
        break;
      }
      const std::uint8_t in = At(src, pos++);
      const std::size_t remaining = olen - pos;
      if (padded && in == '=' && j >= 2 && remaining < 8) {
        if (remaining + j < 7) return Fail(CorruptBase32(olen));
        for (std::size_t k = 0; k < 7 - j; ++k) {
          if (src[pos + k] != '=') return Fail(CorruptBase32(pos + k - 1));
        }
        // 7, 5 and 2 are not valid padding lengths (RFC 4648 §6).
        if (j == 1 || j == 3 || j == 6) return Fail(CorruptBase32(pos - 1));
        pos += 7 - j;
        if (pos < olen) return Fail(CorruptBase32(pos));
        dlen = j;
        end = true;
        break;
      }
      d[j] = kBase32StdMap[in];
      if (d[j] == kInvalid) return Fail(CorruptBase32(pos - 1));
      ++j;
    }
    std::uint8_t spare = 0;
    std::size_t bytes = 0;
    switch (dlen) {
      case 8:
        bytes = 5;
        break;
      case 7:
        bytes = 4;
        spare = d[6] & 0x07;
        break;
      case 5:
        bytes = 3;
        spare = d[4] & 0x01;
        break;
      case 4:
        bytes = 2;
        spare = d[3] & 0x0F;
        break;
      case 2:
        bytes = 1;
        spare = d[1] & 0x03;
        break;
      default:
        break;
    }
    if (spare != 0) return Fail(CorruptBase32(start + dlen - 1));
    const std::uint8_t b[5] = {
        static_cast<std::uint8_t>(d[0] << 3 | d[1] >> 2),
        static_cast<std::uint8_t>(d[1] << 6 | d[2] << 1 | d[3] >> 4),
        static_cast<std::uint8_t>(d[3] << 4 | d[4] >> 1),
        static_cast<std::uint8_t>(d[4] << 7 | d[5] << 2 | d[6] >> 3),
        static_cast<std::uint8_t>(d[6] << 5 | d[7]),
    };
    out.append(reinterpret_cast<const char*>(b), bytes);
    if (end) break;
  }
  return out;
}

std::uint8_t HexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return kInvalid;
}

// Go's InvalidByteError prints the byte as a rune with %#U: "U+0067 'g'",
// the quoted character only when Go counts it printable.
Error InvalidHexByte(std::uint8_t c) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string text = "encoding/hex: invalid byte: U+00";
  text += kUpper[c >> 4];
  text += kUpper[c & 0xF];
  const bool printable = (c >= 0x20 && c <= 0x7E) || (c >= 0xA1 && c != 0xAD);
  if (printable) {
    text += " '";
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(0xC0 | c >> 6);
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
    text += '\'';
  }
  return Error::New(std::move(text));
}

}  // namespace

std::string Base64StdEncode(std::string_view bytes) {
  return EncodeBase64(bytes, kBase64Std, true);
}
std::string Base64StdEncode(std::span<const std::uint8_t> bytes) {
  return Base64StdEncode(AsChars(bytes));
}
Result<std::string> Base64StdDecode(std::string_view text) {
  return DecodeBase64(text, kBase64StdMap, true);
}
void Base64StdAppend(std::string_view bytes, std::string& out) {
  AppendBase64(bytes, kBase64Std, true, out);
}
Result<void> Base64StdDecodeTo(std::string_view text, std::string& out) {
  return DecodeBase64To(text, kBase64StdMap, true, out);
}

std::string Base64UrlEncode(std::string_view bytes) {
  return EncodeBase64(bytes, kBase64Url, false);
}
std::string Base64UrlEncode(std::span<const std::uint8_t> bytes) {
  return Base64UrlEncode(AsChars(bytes));
}
Result<std::string> Base64UrlDecode(std::string_view text) {
  return DecodeBase64(text, kBase64UrlMap, false);
}

std::string Base32Encode(std::string_view bytes) { return EncodeBase32(bytes, true); }
std::string Base32Encode(std::span<const std::uint8_t> bytes) {
  return Base32Encode(AsChars(bytes));
}
std::string Base32EncodeNoPad(std::string_view bytes) { return EncodeBase32(bytes, false); }
std::string Base32EncodeNoPad(std::span<const std::uint8_t> bytes) {
  return Base32EncodeNoPad(AsChars(bytes));
}
Result<std::string> Base32Decode(std::string_view text) { return DecodeBase32(text, true); }
Result<std::string> Base32DecodeNoPad(std::string_view text) { return DecodeBase32(text, false); }

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += kHexLower[At(bytes, i) >> 4];
    out += kHexLower[At(bytes, i) & 0xF];
  }
  return out;
}
std::string HexEncode(std::span<const std::uint8_t> bytes) { return HexEncode(AsChars(bytes)); }

const Error& ErrHexOddLength() {
  static const Error err = Error::New("encoding/hex: odd length hex string");
  return err;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t j = 1;
  for (; j < text.size(); j += 2) {
    const std::uint8_t p = At(text, j - 1);
    const std::uint8_t q = At(text, j);
    const std::uint8_t a = HexValue(p);
    const std::uint8_t b = HexValue(q);
    if (a == kInvalid) return Fail(InvalidHexByte(p));
    if (b == kInvalid) return Fail(InvalidHexByte(q));
    out += static_cast<char>(a << 4 | b);
  }
  if (text.size() % 2 == 1) {
    // An invalid character is the earlier problem, so it is reported first.
    if (HexValue(At(text, j - 1)) == kInvalid) return Fail(InvalidHexByte(At(text, j - 1)));
    return Fail(ErrHexOddLength());
  }
  return out;
}

}  // namespace qv
