#include "core/codec.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <functional>
#include <optional>
#include <vector>

namespace qv {
namespace {

using Encoder = std::string (*)(std::string_view);
using Decoder = Result<std::string> (*)(std::string_view);

struct Vector {
  std::string_view bytes;
  std::string_view text;
};

// RFC 4648 §10.
constexpr Vector kRfcBase64[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};
constexpr Vector kRfcBase32[] = {
    {"", ""},
    {"f", "MY======"},
    {"fo", "MZXQ===="},
    {"foo", "MZXW6==="},
    {"foob", "MZXW6YQ="},
    {"fooba", "MZXW6YTB"},
    {"foobar", "MZXW6YTBOI======"},
};
constexpr Vector kRfcBase16[] = {
    {"", ""},
    {"f", "66"},
    {"fo", "666F"},
    {"foo", "666F6F"},
    {"foob", "666F6F62"},
    {"fooba", "666F6F6261"},
    {"foobar", "666F6F626172"},
};

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Unpadded(std::string_view text) { return std::string(text.substr(0, text.find('='))); }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Codec {
  const char* name;
  Encoder encode;
  Decoder decode;
  std::function<std::string(std::string_view)> rfc_text;  // RFC form → this codec's form
  const Vector* vectors;
  bool either_case = false;  // decoding accepts upper and lower case alike
};

const Codec kCodecs[] = {
    {"base64 std", Base64StdEncode, Base64StdDecode,
     [](std::string_view t) { return std::string(t); }, kRfcBase64},
    {"base64 url", Base64UrlEncode, Base64UrlDecode, Unpadded, kRfcBase64},
    {"base32", Base32Encode, Base32Decode, [](std::string_view t) { return std::string(t); },
     kRfcBase32},
    {"base32 nopad", Base32EncodeNoPad, Base32DecodeNoPad, Unpadded, kRfcBase32},
    {"hex", HexEncode, HexDecode, Lower, kRfcBase16, true},
};

TEST(CodecTest, RfcVectorsBothWays) {
  for (const Codec& codec : kCodecs) {
    for (std::size_t i = 0; i < 7; ++i) {
      const Vector& v = codec.vectors[i];
      const std::string text = codec.rfc_text(v.text);
      SCOPED_TRACE(std::string(codec.name) + " " + text);
      EXPECT_EQ(codec.encode(v.bytes), text);
      auto got = codec.decode(text);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, v.bytes);
    }
  }
}

TEST(CodecTest, HexDecodesUpperCaseAsRfcWritesIt) {
  for (const Vector& v : kRfcBase16) {
    SCOPED_TRACE(v.text);
    auto got = HexDecode(v.text);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, v.bytes);
  }
}

TEST(CodecTest, SpanOverloadsMatchStringOverloads) {
  const std::array<std::uint8_t, 5> bytes = {0xFB, 0xFF, 0x00, 0x10, 0x80};
  const std::string_view chars(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  EXPECT_EQ(Base64StdEncode(std::span<const std::uint8_t>(bytes)), "+/8AEIA=");
  EXPECT_EQ(Base64UrlEncode(std::span<const std::uint8_t>(bytes)), "-_8AEIA");
  EXPECT_EQ(Base32Encode(std::span<const std::uint8_t>(bytes)), Base32Encode(chars));
  EXPECT_EQ(Base32EncodeNoPad(std::span<const std::uint8_t>(bytes)), Base32EncodeNoPad(chars));
  EXPECT_EQ(HexEncode(std::span<const std::uint8_t>(bytes)), "fbff001080");
}

// Every byte value at every position and every tail length survives a round
// trip through every codec.
TEST(CodecTest, RoundTripsAllBytesAndLengths) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (const Codec& codec : kCodecs) {
    for (std::size_t len = 0; len <= 12; ++len) {
      for (std::size_t start = 0; start + len <= all.size(); start += 7) {
        const std::string_view bytes = std::string_view(all).substr(start, len);
        auto got = codec.decode(codec.encode(bytes));
        ASSERT_TRUE(got.has_value()) << codec.name << " " << got.error().Text();
        ASSERT_EQ(*got, bytes) << codec.name;
      }
    }
    auto got = codec.decode(codec.encode(all));
    ASSERT_TRUE(got.has_value()) << codec.name;
    EXPECT_EQ(*got, all) << codec.name;
  }
}

// Strictness means one text per byte string: a text is accepted exactly when
// it is what the encoder writes for its own decoding.
bool AcceptedOnlyIfCanonical(const Codec& codec, const std::string& text) {
  auto got = codec.decode(text);
  const std::string canonical = codec.either_case ? Lower(text) : text;
  return got.has_value() == (got.has_value() && codec.encode(*got) == canonical);
}

// Every short text over the alphabet and some strangers.
TEST(CodecTest, AcceptsOnlyCanonicalShortTexts) {
  const struct {
    const Codec& codec;
    std::string_view symbols;
  } kSpaces[] = {
      {kCodecs[1], "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=+/ "},
      {kCodecs[3], "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567=a1 "},
      {kCodecs[4], "0123456789abcdefABCDEFgG "},
  };
  for (const auto& space : kSpaces) {
    SCOPED_TRACE(space.codec.name);
    std::vector<std::size_t> idx;
    for (std::size_t len = 0; len <= 3; ++len) {
      idx.assign(len, 0);
      while (true) {
        std::string text;
        for (std::size_t i : idx) text += space.symbols[i];
        ASSERT_TRUE(AcceptedOnlyIfCanonical(space.codec, text)) << text;
        std::size_t k = 0;
        while (k < len && ++idx[k] == space.symbols.size()) idx[k++] = 0;
        if (k == len) break;
      }
    }
  }
}

// Every one-character change, cut and addition of every RFC vector: this
// walks the spare bits of each tail length and every padding position.
TEST(CodecTest, AcceptsOnlyCanonicalNeighbours) {
  const std::string_view symbols =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_= \n";
  for (const Codec& codec : kCodecs) {
    SCOPED_TRACE(codec.name);
    for (std::size_t v = 0; v < 7; ++v) {
      const std::string text = codec.rfc_text(codec.vectors[v].text);
      for (std::size_t p = 0; p <= text.size(); ++p) {
        if (p < text.size()) {
          std::string cut = text;
          cut.erase(p, 1);
          ASSERT_TRUE(AcceptedOnlyIfCanonical(codec, cut)) << cut;
        }
        for (char c : symbols) {
          std::string added = text;
          added.insert(p, 1, c);
          ASSERT_TRUE(AcceptedOnlyIfCanonical(codec, added)) << added;
          if (p < text.size()) {
            std::string changed = text;
            changed[p] = c;
            ASSERT_TRUE(AcceptedOnlyIfCanonical(codec, changed)) << changed;
          }
        }
      }
    }
  }
  // Padded base64: every two-character tail, each with its spare-bit pattern.
  const std::string_view alpha = kBase64Alphabet;
  for (std::size_t a = 0; a < 64; ++a) {
    for (std::size_t b = 0; b < 64; ++b) {
      const std::string text = std::string{alpha[a], alpha[b]} + "==";
      auto got = Base64StdDecode(text);
      ASSERT_EQ(got.has_value(), (b & 0x0F) == 0) << text;
    }
  }
}

struct Refusal {
  std::string_view in;
  std::string_view error;
};

void ExpectRefusals(Decoder decode, std::initializer_list<Refusal> cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto got = decode(c.in);
    ASSERT_FALSE(got.has_value()) << "decoded to " << HexEncode(*got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(CodecTest, Base64StdRefusals) {
  ExpectRefusals(Base64StdDecode, {
                                      {"Zg", "illegal base64 data at input byte 0"},
                                      {"Zm8", "illegal base64 data at input byte 0"},
                                      {"Zg=", "illegal base64 data at input byte 3"},
                                      {"Zm9vYg=", "illegal base64 data at input byte 7"},
                                      {"Zg=x", "illegal base64 data at input byte 2"},
                                      {"Zg===", "illegal base64 data at input byte 4"},
                                      {"Zm8=x", "illegal base64 data at input byte 4"},
                                      {"Zg==Zg==", "illegal base64 data at input byte 4"},
                                      {"Z===", "illegal base64 data at input byte 1"},
                                      {"====", "illegal base64 data at input byte 0"},
                                      {"Zh==", "illegal base64 data at input byte 2"},
                                      {"Zm9=", "illegal base64 data at input byte 3"},
                                      {"Zm9v\n", "illegal base64 data at input byte 4"},
                                      {"Zm9v\r\n", "illegal base64 data at input byte 4"},
                                      {"Zm 9v", "illegal base64 data at input byte 2"},
                                      {"Zm9vYmFy-_8", "illegal base64 data at input byte 8"},
                                      {"\xff", "illegal base64 data at input byte 0"},
                                  });
}

// The buffer forms write what the plain ones return: appended after what
// the buffer held, and decoded over stale contents, errors included.
TEST(CodecTest, Base64StdBufferFormsMatch) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::vector<std::string> texts;
  for (const Vector& v : kRfcBase64) texts.emplace_back(v.text);
  for (std::size_t len = 0; len <= 12; ++len) texts.push_back(Base64StdEncode(all.substr(40, len)));
  texts.push_back(Base64StdEncode(all + all + all));
  for (const char* bad : {"Zg", "Zg=", "Zm9vYg=", "Zg==Zg==", "Zh==", "Zm9v\n", "Zm9vYmFy-_8"}) {
    texts.emplace_back(bad);
  }
  std::string decoded = "stale contents longer than some of the results";
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto want = Base64StdDecode(text);
    auto got = Base64StdDecodeTo(text, decoded);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(decoded, *want);
      std::string appended = "prefix:";
      Base64StdAppend(decoded, appended);
      EXPECT_EQ(appended, "prefix:" + text);
    } else {
      EXPECT_EQ(got.error().Text(), want.error().Text());
    }
  }
}

TEST(CodecTest, Base64UrlRefusals) {
  ExpectRefusals(Base64UrlDecode, {
                                      {"Y", "illegal base64 data at input byte 0"},
                                      {"Zm9vY", "illegal base64 data at input byte 4"},
                                      {"Zg==", "illegal base64 data at input byte 2"},
                                      {"Zm8=", "illegal base64 data at input byte 3"},
                                      {"+/8", "illegal base64 data at input byte 0"},
                                      {"-/8", "illegal base64 data at input byte 1"},
                                      {"Zh", "illegal base64 data at input byte 0"},
                                      {"-_9", "illegal base64 data at input byte 2"},
                                      {"Zm9v\n", "illegal base64 data at input byte 4"},
                                      {"Zm9v Zg", "illegal base64 data at input byte 4"},
                                  });
}

TEST(CodecTest, Base32Refusals) {
  ExpectRefusals(Base32Decode, {
                                   {"MY", "illegal base32 data at input byte 0"},
                                   {"MZXW6YTBOI", "illegal base32 data at input byte 8"},
                                   {"MY=====", "illegal base32 data at input byte 7"},
                                   {"MY=======", "illegal base32 data at input byte 8"},
                                   {"MY======MY======", "illegal base32 data at input byte 2"},
                                   {"MY=A====", "illegal base32 data at input byte 2"},
                                   {"M=======", "illegal base32 data at input byte 1"},
                                   {"MZXW6Y==", "illegal base32 data at input byte 6"},
                                   {"MZX=====", "illegal base32 data at input byte 3"},
                                   {"MZ======", "illegal base32 data at input byte 1"},
                                   {"MZXW6YR=", "illegal base32 data at input byte 6"},
                                   {"my======", "illegal base32 data at input byte 0"},
                                   {"MY======\n", "illegal base32 data at input byte 8"},
                                   {"MZXW6YT1", "illegal base32 data at input byte 7"},
                               });
  ExpectRefusals(Base32DecodeNoPad, {
                                        {"MY======", "illegal base32 data at input byte 2"},
                                        {"M", "illegal base32 data at input byte 0"},
                                        {"MZX", "illegal base32 data at input byte 0"},
                                        {"MZXW6Y", "illegal base32 data at input byte 0"},
                                        {"MZXW6YTBO", "illegal base32 data at input byte 8"},
                                        {"MZ", "illegal base32 data at input byte 1"},
                                        {"MZXW7", "illegal base32 data at input byte 4"},
                                        {"MZXW6YR", "illegal base32 data at input byte 6"},
                                        {"MZXW 6YQ", "illegal base32 data at input byte 4"},
                                    });
}

TEST(CodecTest, HexRefusals) {
  ExpectRefusals(HexDecode, {
                                {"6g", "encoding/hex: invalid byte: U+0067 'g'"},
                                {"g6", "encoding/hex: invalid byte: U+0067 'g'"},
                                {"666", "encoding/hex: odd length hex string"},
                                {"66g", "encoding/hex: invalid byte: U+0067 'g'"},
                                {"6", "encoding/hex: odd length hex string"},
                                {"\x01", "encoding/hex: invalid byte: U+0001"},
                                {" 66", "encoding/hex: invalid byte: U+0020 ' '"},
                                {"66\x7f\x30", "encoding/hex: invalid byte: U+007F"},
                                {"\xff\x30", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
                                {"\xa0\x30", "encoding/hex: invalid byte: U+00A0"},
                                {"\xad\x30", "encoding/hex: invalid byte: U+00AD"},
                                {"0x66", "encoding/hex: invalid byte: U+0078 'x'"},
                            });
  auto odd = HexDecode("abc");
  ASSERT_FALSE(odd.has_value());
  EXPECT_TRUE(Is(odd.error(), ErrHexOddLength()));
}

}  // namespace
}  // namespace qv
