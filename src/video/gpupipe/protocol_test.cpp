#include "video/gpupipe/protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "video/gpupipe/test_bytes.h"

namespace qv::gpupipe {
namespace {

using testing::Bytes;
using testing::LE;
using testing::MemReader;
using testing::MemWriter;

Bytes ReadyPayload(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t out_w,
                   std::uint32_t out_h) {
  return LE()
      .U32(src_w)
      .U32(src_h)
      .U32(out_w)
      .U32(out_h)
      .U32(0x1002)
      .U32(0xABCD)
      .Str("Radeon")
      .Str("AMDh264Encoder")
      .Str("quality=1")
      .Take();
}

Bytes FramePayload(std::uint32_t flags, std::size_t data_bytes) {
  LE b;
  b.U64(0x0102030405060708).U32(flags);
  for (std::uint32_t t = 1; t <= 8; ++t) b.U32(t * 10);
  b.Fill(data_bytes, 0xEE);
  return b.Take();
}

Bytes Cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

Bytes BadMagic(Bytes b) {
  b[3] = '2';
  return b;
}

TEST(WriteMessageTest, NextIsTheDocumentedBytes) {
  MemWriter w;
  ASSERT_TRUE(WriteMessage(w, kMsgNext, 5, EncodeNext({.wait_ms = 33, .skip_unchanged = true})));
  const Bytes want = {0x47, 0x50, 0x50, 0x31, 0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,
                      0x08, 0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  ASSERT_EQ(w.writes.size(), 1u) << "one message must be one write";
  EXPECT_EQ(w.writes[0], want);
}

TEST(WriteMessageTest, StartWithEmptyMonitor) {
  MemWriter w;
  const StartRequest req{
      .monitor = "", .width = 1920, .height = 1080, .fps = 60, .bitrate_kbps = 8000, .flags = 7};
  ASSERT_TRUE(WriteMessage(w, kMsgStart, 0, EncodeStart(req)));
  ASSERT_EQ(w.writes.size(), 1u);
  const Bytes payload = LE().U32(2).U32(1920).U32(1080).U32(60).U32(8000).U32(7).U16(0).Take();
  EXPECT_EQ(w.writes[0], testing::Frame(kMsgStart, 0, payload));
  EXPECT_EQ(w.writes[0].size(), 16u + 26u);
}

TEST(EncodeStartTest, CutsTheMonitorNameTo160Bytes) {
  StartRequest req{.monitor = std::string(200, 'M'),
                   .width = 0,
                   .height = 0,
                   .fps = 30,
                   .bitrate_kbps = 1000,
                   .flags = 0};
  EXPECT_FALSE(req.Validate());
  const Bytes got = EncodeStart(req);
  ASSERT_EQ(got.size(), 26u + 160u);
  EXPECT_EQ(got[24], 160);
  EXPECT_EQ(got[25], 0);
  EXPECT_EQ(std::string(got.begin() + 26, got.end()), std::string(160, 'M'));
}

TEST(EncodeTest, SmallPayloads) {
  EXPECT_EQ(EncodeNext({.wait_ms = 1000, .skip_unchanged = false}), LE().U32(1000).U32(0).Take());
  EXPECT_EQ(EncodeU32(200000), LE().U32(200000).Take());
}

TEST(StartRequestTest, Validate) {
  const StartRequest base{
      .monitor = "", .width = 1280, .height = 720, .fps = 30, .bitrate_kbps = 4000, .flags = 0};
  const struct {
    const char* name;
    StartRequest req;
    const char* want;  // nullptr: valid
  } kCases[] = {
      {"valid", base, nullptr},
      {"display name", {R"(\\.\DISPLAY12)", 1280, 720, 30, 4000, 0}, nullptr},
      {"display name three digits", {R"(\\.\DISPLAY123)", 1280, 720, 30, 4000, 0}, nullptr},
      {"display name four digits",
       {R"(\\.\DISPLAY1234)", 1280, 720, 30, 4000, 0},
       R"(gpupipe: protocol error: monitor name "\\\\.\\DISPLAY1234")"},
      {"bare DISPLAY1",
       {"DISPLAY1", 1280, 720, 30, 4000, 0},
       R"(gpupipe: protocol error: monitor name "DISPLAY1")"},
      {"no digits",
       {R"(\\.\DISPLAY)", 1280, 720, 30, 4000, 0},
       R"(gpupipe: protocol error: monitor name "\\\\.\\DISPLAY")"},
      {"trailing newline",
       {"\\\\.\\DISPLAY1\n", 1280, 720, 30, 4000, 0},
       R"(gpupipe: protocol error: monitor name "\\\\.\\DISPLAY1\n")"},
      {"macOS display name",
       {"Built-in Retina Display", 1280, 720, 30, 4000, 0},
       R"(gpupipe: protocol error: monitor name "Built-in Retina Display")"},
      {"name checked first", {"x", 1, 0, 0, 0, 99}, R"(gpupipe: protocol error: monitor name "x")"},
      {"size left to the child", {"", 0, 0, 30, 4000, 0}, nullptr},
      {"width only",
       {"", 0, 1080, 30, 4000, 0},
       "gpupipe: protocol error: width and height must both be set or both be 0"},
      {"smallest", {"", 64, 64, 30, 4000, 0}, nullptr},
      {"largest", {"", 7680, 7680, 30, 4000, 0}, nullptr},
      {"too narrow", {"", 63, 64, 30, 4000, 0}, "gpupipe: protocol error: encoder size 63x64"},
      {"too wide",
       {"", 7682, 7680, 30, 4000, 0},
       "gpupipe: protocol error: encoder size 7682x7680"},
      {"odd", {"", 1921, 1080, 30, 4000, 0}, "gpupipe: protocol error: encoder size 1921x1080"},
      {"fps 0", {"", 0, 0, 0, 4000, 0}, "gpupipe: protocol error: fps 0"},
      {"fps 121", {"", 0, 0, 121, 4000, 0}, "gpupipe: protocol error: fps 121"},
      {"fps 120", {"", 0, 0, 120, 4000, 0}, nullptr},
      {"bitrate 99", {"", 0, 0, 30, 99, 0}, "gpupipe: protocol error: bitrate 99 kbps"},
      {"bitrate 200001", {"", 0, 0, 30, 200001, 0}, "gpupipe: protocol error: bitrate 200001 kbps"},
      {"bitrate bounds", {"", 0, 0, 30, 100, 15}, nullptr},
      {"flags 16", {"", 0, 0, 30, 100, 16}, "gpupipe: protocol error: unknown start flags 0x10"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = c.req.Validate();
    if (c.want == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_TRUE(Is(got.error(), ErrGPUPipeProtocol()));
  }
}

TEST(ReadMessageTest, Table) {
  const Bytes ready = ReadyPayload(1920, 1080, 1280, 720);
  const Bytes whole = testing::Frame(kMsgReady, 9, ready);
  const struct {
    const char* name;
    Bytes in;
    std::int64_t limit;
    const char* want_err;  // nullptr: success
    bool want_header;      // the header reached the caller
  } kCases[] = {
      {"ready", whole, 4096, nullptr, true},
      {"empty payload", testing::Frame(kMsgStopped, 3, {}), 0, nullptr, true},
      {"payload at the limit", testing::Frame(kMsgReady, 0, Bytes(4096, 1)), 4096, nullptr, true},
      {"empty stream", {}, 4096, "EOF", false},
      {"half a header", Bytes(whole.begin(), whole.begin() + 7), 4096, "unexpected EOF", false},
      {"header only", Bytes(whole.begin(), whole.begin() + 16), 4096, "unexpected EOF", true},
      {"short payload", Bytes(whole.begin(), whole.end() - 1), 4096, "unexpected EOF", true},
      {"bad magic", BadMagic(testing::Frame(kMsgReady, 0, ready)), 4096,
       "gpupipe: protocol error: bad magic", true},
      {"reserved set", testing::Frame(kMsgReady, 0, ready, 1), 4096,
       "gpupipe: protocol error: reserved field set", true},
      {"over the startup limit", testing::Frame(kMsgReady, 0, Bytes(5000, 0)), 4096,
       "gpupipe: protocol error: type 16 payload 5000 exceeds 4096", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (std::size_t step : {std::size_t{1}, std::size_t{5}, SIZE_MAX}) {
      SCOPED_TRACE(step);
      const Bytes& in = c.in;
      const char* want_err = c.want_err;
      MemReader r(in, step);
      Header h{0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
      auto got = ReadMessage(r, c.limit, &h);
      if (c.want_header) {
        EXPECT_EQ(h.type, in[4] | (in[5] << 8));
        EXPECT_EQ(h.length, static_cast<std::uint32_t>(in[12] | (in[13] << 8)));
      } else {
        EXPECT_EQ(h, (Header{0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF}));
      }
      if (want_err != nullptr) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Text(), want_err);
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->header, h);
      EXPECT_EQ(got->payload, Bytes(in.begin() + 16, in.end()));
      EXPECT_EQ(r.consumed(), in.size());
    }
  }
}

TEST(ReadMessageTest, ReadsOneMessageAtATime) {
  Bytes in = testing::Frame(kMsgFrame, 1, FramePayload(1, 3));
  const Bytes second = testing::Frame(kMsgUnchanged, 2, LE().U64(7).U32(0).U32(9).Take());
  in.insert(in.end(), second.begin(), second.end());
  MemReader r(in, 3);
  auto a = ReadMessage(r, 1 << 20);
  auto b = ReadMessage(r, 1 << 20);
  auto c = ReadMessage(r, 1 << 20);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->header, (Header{kMsgFrame, 1, 47}));
  EXPECT_EQ(b->header, (Header{kMsgUnchanged, 2, 16}));
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrEOF()));
}

TEST(ReadMessageTest, AClaimedLengthIsNotAllocatedBeforeItsBytesArrive) {
  // 100 MB announced within a generous limit, 10 bytes sent.
  Bytes in = LE().Text("GPP1").U16(kMsgFrame).U16(0).U32(1).U32(100'000'000).Fill(10, 0).Take();
  MemReader r(in);
  auto got = ReadMessage(r, MaxFramePayload(7680, 7680));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrUnexpectedEOF()));
  EXPECT_LE(r.largest_offer(), std::size_t{1} << 20);
}

TEST(ReadMessageTest, LargePayloadArrivesWhole) {
  Bytes payload(3'000'001);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  MemReader r(testing::Frame(kMsgFrame, 4, payload), 65536);
  auto got = ReadMessage(r, MaxFramePayload(1920, 1080));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->payload, payload);
}

TEST(MaxFramePayloadTest, Table) {
  const struct {
    std::uint32_t w, h;
    std::int64_t want;
  } kCases[] = {
      {640, 480, 1048620},     {1280, 720, 1843244}, {1920, 1080, 4147244},
      {7680, 7680, 117964844}, {0, 0, 1048620},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(MaxFramePayload(c.w, c.h), c.want);
  }
  // Sizes no Ready can carry saturate instead of wrapping.
  EXPECT_EQ(MaxFramePayload(UINT32_MAX, UINT32_MAX), INT64_MAX);
}

TEST(DecodeReadyTest, Table) {
  const Ready want{1920, 1080, 1280, 720, 0x1002, 0xABCD, "Radeon", "AMDh264Encoder", "quality=1"};
  Bytes trailing = ReadyPayload(1920, 1080, 1280, 720);
  trailing.push_back(0);
  const Bytes text161 = LE().U32(1)
                            .U32(1)
                            .U32(64)
                            .U32(64)
                            .U32(0)
                            .U32(0)
                            .U16(161)
                            .Fill(161, 'a')
                            .Str("")
                            .Str("")
                            .Take();
  const Bytes text160 = LE().U32(1)
                            .U32(1)
                            .U32(64)
                            .U32(64)
                            .U32(0)
                            .U32(0)
                            .Str(std::string(160, 'a'))
                            .Str("")
                            .Str("")
                            .Take();
  const struct {
    const char* name;
    Bytes in;
    const char* want_err;
  } kCases[] = {
      {"valid", ReadyPayload(1920, 1080, 1280, 720), nullptr},
      {"text of 160", text160, nullptr},
      {"text of 161", text161, "gpupipe: protocol error: text field 161 bytes"},
      {"trailing byte", trailing, "gpupipe: protocol error: 1 trailing bytes"},
      {"truncated", Bytes(20, 0), "gpupipe: protocol error: payload truncated"},
      {"empty", {}, "gpupipe: protocol error: payload truncated"},
      {"output too small", ReadyPayload(1920, 1080, 63, 720),
       "gpupipe: protocol error: ready geometry 1920x1080 -> 63x720"},
      {"output too large", ReadyPayload(1920, 1080, 1280, 7681),
       "gpupipe: protocol error: ready geometry 1920x1080 -> 1280x7681"},
      {"no source", ReadyPayload(0, 1080, 1280, 720),
       "gpupipe: protocol error: ready geometry 0x1080 -> 1280x720"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeReady(c.in);
    if (c.want_err == nullptr) {
      ASSERT_TRUE(got) << got.error().Text();
      if (std::string_view(c.name) == "valid") {
        EXPECT_EQ(*got, want);
      }
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want_err);
    EXPECT_TRUE(Is(got.error(), ErrGPUPipeProtocol()));
  }
}

TEST(DecodeFrameTest, Table) {
  const struct {
    const char* name;
    Bytes in;
    const char* want_err;
    bool key;
  } kCases[] = {
      {"key frame with side bits", FramePayload(5, 3), nullptr, true},
      {"plain frame", FramePayload(6, 1), nullptr, false},
      {"flags 8", FramePayload(8, 3), "gpupipe: protocol error: frame flags 0x8, 3 bytes", false},
      {"nothing after the timings", FramePayload(1, 0),
       "gpupipe: protocol error: frame flags 0x1, 0 bytes", false},
      {"truncated fixed part", Cut(FramePayload(1, 0), 43),
       "gpupipe: protocol error: payload truncated", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeFrame(c.in);
    if (c.want_err != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->type, kMsgFrame);
    EXPECT_EQ(got->revision, 0x0102030405060708u);
    EXPECT_EQ(got->Key(), c.key);
    EXPECT_EQ(got->timings, (Timings{10, 20, 30, 40, 50, 60, 70, 80}));
    const auto data = got->Data();
    EXPECT_EQ(Bytes(data.begin(), data.end()), Bytes(c.in.size() - 44, 0xEE));
  }
}

TEST(DecodeFrameTest, DataStaysInThePayloadBuffer) {
  Bytes in = FramePayload(0, 1000);
  const std::uint8_t* where = in.data();
  auto got = DecodeFrame(std::move(in));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data().data(), where + 44);
  EXPECT_EQ(got->Data().size(), 1000u);
}

TEST(DecodeUnchangedTest, Table) {
  Bytes extra = LE().U64(9).U32(1).U32(77).Take();
  extra.push_back(0);
  const struct {
    const char* name;
    Bytes in;
    const char* want_err;
  } kCases[] = {
      {"valid", LE().U64(9).U32(1).U32(77).Take(), nullptr},
      {"one extra byte", extra, "gpupipe: protocol error: 1 trailing bytes"},
      {"flags 2", LE().U64(9).U32(2).U32(77).Take(),
       "gpupipe: protocol error: unchanged flags 0x2"},
      {"short", LE().U64(9).U32(1).Take(), "gpupipe: protocol error: payload truncated"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeUnchanged(c.in);
    if (c.want_err != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, kMsgUnchanged);
    EXPECT_EQ(got->revision, 9u);
    EXPECT_EQ(got->flags, 1u);
    EXPECT_EQ(got->timings, (Timings{.acquire_us = 77}));
    EXPECT_TRUE(got->Data().empty());
    EXPECT_FALSE(got->Key());
  }
}

TEST(DecodeGeometryTest, Table) {
  auto ok = DecodeGeometry(LE().U32(2560).U32(1440).Take());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->type, kMsgGeometry);
  EXPECT_EQ(ok->new_w, 2560u);
  EXPECT_EQ(ok->new_h, 1440u);
  auto long_one = DecodeGeometry(LE().U32(2560).U32(1440).U32(0).Take());
  ASSERT_FALSE(long_one);
  EXPECT_EQ(long_one.error().Text(), "gpupipe: protocol error: 4 trailing bytes");
  auto short_one = DecodeGeometry(LE().U32(2560).Take());
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().Text(), "gpupipe: protocol error: payload truncated");
}

TEST(DecodeErrorTest, BecomesAChildError) {
  auto got = DecodeError(LE().U32(0x887A0004).Str("dup").Str("no adapter").Take());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stage, "dup");
  EXPECT_EQ(got->hr, 0x887A0004u);
  const Error err = ToError(*got);
  EXPECT_EQ(err.Text(), "gpupipe child: dup hr=0x887A0004: no adapter");
  const ChildError* carried = As<ChildError>(Errorf("outer: %w", err));
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->text, "no adapter");

  auto bad = DecodeError(LE().U32(1).Str("dup").U16(200).Take());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "gpupipe: protocol error: text field 200 bytes");
}

TEST(ErrorTextTest, NativeErrorAndSmallHR) {
  EXPECT_EQ(ToError(NativeError{"duplicate", 0x5}).Text(), "gpupipe: duplicate hr=0x00000005");
  EXPECT_NE(As<NativeError>(ToError(NativeError{"x", 1})), nullptr);
  EXPECT_EQ(ToError(ChildError{"s", 0xAB, "t"}).Text(), "gpupipe child: s hr=0x000000AB: t");
}

}  // namespace
}  // namespace qv::gpupipe
