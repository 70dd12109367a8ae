#include "rtc/rtp/rtp_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::rtc::rtp {
namespace {

using Bytes = std::vector<uint8_t>;

RtpHeader BaseHeader() {
  RtpHeader h;
  h.marker = true;
  h.payload_type = 96;
  h.sequence_number = 0x1234;
  h.timestamp = 0x01020304;
  h.ssrc = 0xaabbccdd;
  return h;
}

RtpPacket PacketWith(RtpHeader h, Bytes payload, uint8_t padding = 0) {
  RtpPacket p;
  p.header = std::move(h);
  p.payload = std::move(payload);
  p.padding_size = padding;
  return p;
}

TEST(RtpPacketTest, WritesTheWireLayout) {
  const struct {
    const char* name;
    RtpPacket packet;
    Bytes want;
  } kCases[] = {
      {"plain",
       PacketWith(BaseHeader(), {0xff}),
       {0x80, 0xe0, 0x12, 0x34, 1, 2, 3, 4, 0xaa, 0xbb, 0xcc, 0xdd, 0xff}},
      {"one-byte form, elements padded to a word",
       [] {
         RtpHeader h = BaseHeader();
         EXPECT_TRUE(h.SetExtension(3, Bytes{0x12, 0x34}));
         EXPECT_TRUE(h.SetExtension(1, Bytes{'a'}));
         return PacketWith(h, {0xff});
       }(),
       {0x90, 0xe0, 0x12, 0x34, 1,    2,    3,    4,   0xaa, 0xbb, 0xcc, 0xdd, 0xbe,
        0xde, 0x00, 0x02, 0x31, 0x12, 0x34, 0x10, 'a', 0,    0,    0,    0xff}},
      {"two-byte form for an id above 14",
       [] {
         RtpHeader h = BaseHeader();
         EXPECT_TRUE(h.SetExtension(20, Bytes{7}));
         return PacketWith(h, {0xff});
       }(),
       {0x90, 0xe0, 0x12, 0x34, 1,    2,  3, 4, 0xaa, 0xbb, 0xcc,
        0xdd, 0x10, 0x00, 0x00, 0x01, 20, 1, 7, 0,    0xff}},
      {"CSRCs and padding",
       [] {
         RtpHeader h = BaseHeader();
         h.marker = false;
         h.csrcs = {0x11223344};
         return PacketWith(h, {0xff}, 3);
       }(),
       {0xa1, 0x60, 0x12, 0x34, 1,    2,    3,    4, 0xaa, 0xbb,
        0xcc, 0xdd, 0x11, 0x22, 0x33, 0x44, 0xff, 0, 0,    3}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto bytes = SerializeRtp(c.packet);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    EXPECT_EQ(*bytes, c.want);
    EXPECT_EQ(c.packet.Size(), c.want.size());
    auto parsed = ParseRtpPacket(c.want);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(*parsed, c.packet);
  }
}

TEST(RtpPacketTest, RoundTripsEveryShape) {
  auto with = [](auto fill) {
    RtpHeader h = BaseHeader();
    fill(h);
    return h;
  };
  const struct {
    const char* name;
    RtpHeader header;
    ExtensionForm form;
    uint8_t padding;
  } kCases[] = {
      {"no extension", BaseHeader(), ExtensionForm::kNone, 0},
      {"fifteen CSRCs", with([](RtpHeader& h) { h.csrcs.assign(15, 0xdeadbeef); }),
       ExtensionForm::kNone, 0},
      {"one-byte, 16-byte value at id 14",
       with([](RtpHeader& h) { (void)h.SetExtension(14, Bytes(16, 0x5a)); }),
       ExtensionForm::kOneByte, 0},
      {"17-byte value forces two-byte", with([](RtpHeader& h) {
         (void)h.SetExtension(1, Bytes(17, 0x5a));
         (void)h.SetExtension(2, Bytes{1});
       }),
       ExtensionForm::kTwoByte, 0},
      {"id 15 forces two-byte", with([](RtpHeader& h) {
         (void)h.SetExtension(15, Bytes{1, 2});
       }),
       ExtensionForm::kTwoByte, 0},
      {"empty value forces two-byte", with([](RtpHeader& h) { (void)h.SetExtension(5, Bytes{}); }),
       ExtensionForm::kTwoByte, 0},
      {"255-byte value at id 255",
       with([](RtpHeader& h) { (void)h.SetExtension(255, Bytes(255, 0x01)); }),
       ExtensionForm::kTwoByte, 0},
      {"raw profile kept", with([](RtpHeader& h) {
         h.raw_extension = RawExtension{0x1234, Bytes{1, 2, 3, 4, 5, 6, 7, 8}};
       }),
       ExtensionForm::kNone, 0},
      {"one-byte elements, then padding words", with([](RtpHeader& h) {
         (void)h.SetExtension(1, Bytes{'a'});
         (void)h.SetExtension(3, Bytes{0, 7});
         h.extension_padding = 900;
       }),
       ExtensionForm::kOneByte, 255},
      {"padding words alone", with([](RtpHeader& h) { h.extension_padding = 16; }),
       ExtensionForm::kNone, 0},
      {"everything with 255 bytes of padding", with([](RtpHeader& h) {
         h.csrcs = {1, 2, 3};
         (void)h.SetExtension(1, Bytes{9});
         (void)h.SetExtension(200, Bytes(40, 0x77));
       }),
       ExtensionForm::kTwoByte, 255},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.header.Form(), c.form);
    const RtpPacket packet = PacketWith(c.header, Bytes{1, 2, 3, 4, 5}, c.padding);
    auto bytes = SerializeRtp(packet);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    ASSERT_EQ(bytes->size(), packet.Size());
    auto parsed = ParseRtpPacket(*bytes);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(*parsed, packet);
    // Every header prefix is refused, never read past.
    for (std::size_t n = 0; n < packet.header.Size(); ++n) {
      EXPECT_FALSE(ParseRtp(std::span(*bytes).first(n))) << "prefix " << n;
    }
  }
}

TEST(RtpPacketTest, ExtensionPaddingKeepsItsSizeWhenAnElementChanges) {
  // The transport-wide number is written into a serialized packet on its way
  // out; a padding packet must leave as large as it was made.
  RtpPacket packet = PacketWith(BaseHeader(), Bytes{}, 255);
  ASSERT_TRUE(packet.header.SetExtension(3, Bytes{0, 0}));
  packet.header.extension_padding = 904;
  auto bytes = SerializeRtp(packet);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  auto parsed = ParseRtpPacket(*bytes);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  ASSERT_TRUE(parsed->header.SetExtension(3, Bytes{0x12, 0x34}));
  auto stamped = SerializeRtp(*parsed);
  ASSERT_TRUE(stamped) << stamped.error().Text();
  EXPECT_EQ(stamped->size(), bytes->size());
  EXPECT_EQ(stamped->size(), 12u + 4 + 908 + 255);
}

TEST(RtpPacketTest, RefusesExtensionPaddingItCannotWrite) {
  const struct {
    const char* name;
    RtpHeader header;
  } kCases[] = {
      {"beside a raw extension",
       [] {
         RtpHeader h = BaseHeader();
         h.raw_extension = RawExtension{0x1234, Bytes(4, 0)};
         h.extension_padding = 4;
         return h;
       }()},
      {"past the block's 16-bit length",
       [] {
         RtpHeader h = BaseHeader();
         h.extension_padding = 4 * 0x10000;
         return h;
       }()},
  };
  for (const auto& c : kCases) {
    EXPECT_FALSE(SerializeRtp(PacketWith(c.header, Bytes{1}, 0))) << c.name;
  }
}

TEST(RtpPacketTest, ReadsWhatOtherSendersWrite) {
  const Bytes fixed = {0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  auto packet = [&](Bytes ext) {
    Bytes out = fixed;
    out.insert(out.end(), ext.begin(), ext.end());
    out.push_back(0xee);
    return out;
  };
  const struct {
    const char* name;
    Bytes bytes;
    std::vector<ExtensionElement> want;
  } kCases[] = {
      {"padding between one-byte elements",
       packet({0xbe, 0xde, 0, 2, 0x00, 0x31, 0x12, 0x34, 0x00, 0x00, 0x20, 0x09}),
       {{3, {0x12, 0x34}}, {2, {0x09}}}},
      {"one-byte id 15 ends the list",
       packet({0xbe, 0xde, 0, 2, 0x31, 0x12, 0x34, 0xf0, 0x21, 0x99, 0x99, 0x99}),
       {{3, {0x12, 0x34}}}},
      {"two-byte form with appbits",
       packet({0x10, 0x03, 0, 1, 0x07, 0x01, 0x42, 0x00}),
       {{7, {0x42}}}},
      {"two-byte zero-length element",
       packet({0x10, 0x00, 0, 1, 0x09, 0x00, 0x00, 0x00}),
       {{9, {}}}},
      {"empty one-byte block", packet({0xbe, 0xde, 0, 0}), {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseRtp(c.bytes);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(parsed->header.extensions, c.want);
    ASSERT_EQ(parsed->payload.size(), 1u);
    EXPECT_EQ(parsed->payload[0], 0xee);
  }
}

TEST(RtpPacketTest, RefusesMalformedPackets) {
  const Bytes fixed = {0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  auto with = [&](uint8_t first, Bytes tail) {
    Bytes out = fixed;
    out[0] = first;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const struct {
    const char* name;
    Bytes bytes;
  } kCases[] = {
      {"empty", {}},
      {"eleven bytes", Bytes(fixed.begin(), fixed.end() - 1)},
      {"version 1", with(0x40, {})},
      {"version 3", with(0xc0, {})},
      {"CSRC count past the end", with(0x82, {0, 0, 0, 1})},
      {"extension word missing", with(0x90, {0xbe, 0xde})},
      {"extension length past the end", with(0x90, {0xbe, 0xde, 0, 2, 0x10, 1, 0, 0})},
      {"one-byte element past its block", with(0x90, {0xbe, 0xde, 0, 1, 0x13, 1, 2, 3})},
      {"two-byte element past its block", with(0x90, {0x10, 0x00, 0, 1, 0x05, 0x03, 1, 2})},
      {"two-byte length byte missing", with(0x90, {0x10, 0x00, 0, 1, 0, 0, 0, 0x05})},
      {"duplicate ids", with(0x90, {0xbe, 0xde, 0, 1, 0x10, 1, 0x10, 2})},
      {"padding bit without bytes", with(0xa0, {})},
      {"padding count 0", with(0xa0, {0xaa, 0x00})},
      {"padding longer than the packet body", with(0xa0, {0xaa, 0x03})},
      {"padding reaching into the extension",
       with(0xb0, {0xbe, 0xde, 0, 1, 0x10, 0xaa, 0, 0, 0x05})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseRtp(c.bytes);
    EXPECT_FALSE(parsed);
    if (!parsed) {
      EXPECT_EQ(parsed.error().Text().rfind("rtp: ", 0), 0u) << parsed.error().Text();
    }
  }
}

TEST(RtpPacketTest, PaddingMayFillTheWholeBody) {
  const Bytes bytes = {0xa0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 3};
  auto parsed = ParseRtp(bytes);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_TRUE(parsed->payload.empty());
  EXPECT_EQ(parsed->padding_size, 3);
}

TEST(RtpPacketTest, RefusesToWriteInvalidHeaders) {
  auto with = [](auto fill) {
    RtpPacket p = PacketWith(BaseHeader(), {1});
    fill(p.header);
    return p;
  };
  const struct {
    const char* name;
    RtpPacket packet;
  } kCases[] = {
      {"payload type 128", with([](RtpHeader& h) { h.payload_type = 128; })},
      {"16 CSRCs", with([](RtpHeader& h) { h.csrcs.assign(16, 1); })},
      {"id 0", with([](RtpHeader& h) {
         h.extensions.push_back({0, {1}});
       })},
      {"duplicate id", with([](RtpHeader& h) {
         h.extensions = {{4, {1}}, {4, {2}}};
       })},
      {"256-byte value", with([](RtpHeader& h) {
         h.extensions.push_back({4, Bytes(256, 1)});
       })},
      {"raw extension of 3 bytes", with([](RtpHeader& h) {
         h.raw_extension = RawExtension{1, {1, 2, 3}};
       })},
      {"raw and RFC 8285 together", with([](RtpHeader& h) {
         h.raw_extension = RawExtension{1, {}};
         h.extensions.push_back({4, {1}});
       })},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(SerializeRtp(c.packet));
  }
}

TEST(RtpPacketTest, RefusesABufferTooSmall) {
  RtpPacket p = PacketWith(BaseHeader(), Bytes(100, 1), 4);
  ASSERT_TRUE(p.header.SetExtension(2, Bytes{1, 2, 3}));
  std::vector<uint8_t> buffer(p.Size() - 1, 0xcc);
  EXPECT_FALSE(SerializeRtp(p, buffer));
  EXPECT_FALSE(SerializeRtpHeader(p.header, true, std::span(buffer).first(p.header.Size() - 1)));
  buffer.resize(p.Size() + 10, 0xcc);
  auto n = SerializeRtp(p, buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, p.Size());
  EXPECT_EQ(buffer[p.Size()], 0xcc) << "wrote past the packet";
}

TEST(RtpHeaderTest, SetGetAndRemoveExtensions) {
  RtpHeader h;
  EXPECT_FALSE(h.GetExtension(3));
  ASSERT_TRUE(h.SetExtension(3, Bytes{1}));
  ASSERT_TRUE(h.SetExtension(3, Bytes{2, 3}));  // replaces
  ASSERT_EQ(h.extensions.size(), 1u);
  EXPECT_EQ(Bytes(h.GetExtension(3)->begin(), h.GetExtension(3)->end()), (Bytes{2, 3}));
  EXPECT_FALSE(h.SetExtension(0, Bytes{1}));
  EXPECT_FALSE(h.SetExtension(9, Bytes(256, 0)));
  EXPECT_TRUE(h.RemoveExtension(3));
  EXPECT_FALSE(h.RemoveExtension(3));
  EXPECT_EQ(h.Form(), ExtensionForm::kNone);
  h.raw_extension = RawExtension{0xabcd, {}};
  EXPECT_FALSE(h.SetExtension(1, Bytes{1}));
}

}  // namespace
}  // namespace qv::rtc::rtp
