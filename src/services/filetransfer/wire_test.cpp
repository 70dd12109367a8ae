// Chunk messages are read with their "data" value taken as it stands when
// that is safe; every text must read exactly as the general JSON reading
// reads it. The general reading is forced by a backslash in an extra,
// ignored key, so each case is checked against it.
#include "services/filetransfer/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec.h"

namespace qv::filetransfer {
namespace {

// The same object with one more key that holds an escape.
std::string Generally(const std::string& text) {
  const std::size_t brace = text.find('{');
  if (brace == std::string::npos) return text + R"({"zz":"\u0041"})";
  return text.substr(0, brace + 1) + R"("zz":"\u0041",)" + text.substr(brace + 1);
}

void ExpectSame(const std::optional<FileMessage>& a, const std::optional<FileMessage>& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) return;
  EXPECT_EQ(a->type, b->type);
  EXPECT_EQ(a->transfer_id, b->transfer_id);
  EXPECT_EQ(a->offset, b->offset);
  EXPECT_EQ(a->name, b->name);
  EXPECT_EQ(a->data, b->data);
  EXPECT_EQ(a->entries.size(), b->entries.size());
}

TEST(WireTest, ChunkMessagesReadAsTheGeneralParserReadsThem) {
  const std::string big(44000, 'Q');
  const std::string env = R"("session_id":"s","generation":1,"transfer_id":"t")";
  const struct {
    const char* name;
    std::string text;
    bool parses;
    std::string data;
  } kCases[] = {
      {"plain chunk", "{" + env + R"(,"offset":32768,"data":")" + big + "\"}", true, big},
      {"spaces around the colon", "{" + env + R"(,"data" :  ")" + big + "\" }", true, big},
      {"data before the rest", R"({"data":")" + big + "\"," + env + "}", true, big},
      {"a later duplicate wins", "{" + env + R"(,"data":")" + big + R"(","data":""})", true, ""},
      {"an earlier duplicate loses", "{" + env + R"(,"data":"","data":")" + big + "\"}", true, big},
      {"nested data is not the message's",
       "{" + env + R"(,"entries":[{"name":"n","path":"p","kind":"file","data":")" + big + "\"}]}",
       true, ""},
      {"data as a value, not a key", "{" + env + R"(,"name":"data","x":")" + big + "\"}", true, ""},
      {"data that is not a string", "{" + env + R"(,"data":5,"x":")" + big + "\"}", false, ""},
      {"a control character in the value", "{" + env + R"(,"data":")" + big + "\x01" + "\"}", false,
       ""},
      {"invalid UTF-8 in the value", "{" + env + R"(,"data":")" + big + "\xff" + "\"}", false, ""},
      {"an escape in the value", "{" + env + R"(,"data":")" + big + R"(\u0041"})", true, big + "A"},
      {"unterminated value", "{" + env + R"(,"data":")" + big, false, ""},
      {"not an object", R"(["data",")" + big + "\"]", false, ""},
      {"trailing garbage", "{" + env + R"(,"data":")" + big + "\"}x", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto fast = ParseMessage(c.text);
    ExpectSame(fast, ParseMessage(Generally(c.text)));
    ASSERT_EQ(fast.has_value(), c.parses);
    if (fast) {
      EXPECT_EQ(fast->data, c.data);
    }
  }
}

// The "data" value is put into the text as it stands when it is base64; the
// message must still read as the one JSON object in the key order of the
// wire, with anything else in "data" escaped as every other string is.
TEST(WireTest, MessagesAreWrittenWithDataInItsPlace) {
  const auto base = [] {
    FileMessage m;
    m.type = "download_chunk";
    m.session_id = "s";
    m.generation = 1;
    m.transfer_id = "t";
    return m;
  };
  const std::string head =
      R"({"type":"download_chunk","session_id":"s","generation":1,"transfer_id":"t")";
  struct Case {
    const char* name;
    FileMessage m;
    std::string want;
  };
  std::vector<Case> cases;
  {
    FileMessage m = base();
    cases.push_back({"nothing but the always-written keys", m, head + "}"});
  }
  {
    FileMessage m = base();
    m.offset = 5;
    m.data = "QUJD+/9=";
    cases.push_back({"a chunk", m, head + R"(,"offset":5,"data":"QUJD+/9="})"});
  }
  {
    FileMessage m = base();
    m.data = "a\"<b\\";
    cases.push_back({"data that needs escapes", m, head + R"(,"data":"a\"\u003cb\\"})"});
  }
  {
    FileMessage m = base();
    m.next = 7;
    m.data = "QQ==";
    m.ok = true;
    m.error = "x";
    cases.push_back(
        {"members after data", m, head + R"(,"next":7,"data":"QQ==","ok":true,"error":"x"})"});
  }
  {
    FileMessage m = base();
    m.ok = true;
    m.direction = "upload";
    m.entries.push_back(FsEntry{"n", "/p", "file", 3, ""});
    cases.push_back(
        {"members after an absent data", m,
         head +
             R"(,"ok":true,"direction":"upload","entries":[{"name":"n","path":"/p","kind":"file","size":3}]})"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = EncodeMessage(c.m);
    EXPECT_EQ(text, c.want);
    const auto back = ParseMessage(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->data, c.m.data);
    EXPECT_EQ(back->error, c.m.error);
    EXPECT_EQ(back->entries.size(), c.m.entries.size());
  }
  // A full chunk, read back by the plain-data reading.
  FileMessage big = base();
  big.offset = 32768;
  big.data.assign(43692, 'Q');
  big.data.replace(43690, 2, "==");
  const auto back = ParseMessage(EncodeMessage(big));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->data, big.data);
  EXPECT_EQ(back->offset, big.offset);
}

// A chunk written straight from its bytes is the text of the same message
// with its base64 in "data", whatever else the message carries, and the
// buffer it is appended to keeps what it held.
TEST(WireTest, DataMessagesFromBytesMatchTheGeneralWriter) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const auto base = [] {
    FileMessage m;
    m.type = "download_chunk";
    m.session_id = "e2e";
    m.generation = 18446744073709551615u;
    m.transfer_id = "0123456789abcdef0123456789abcdef";
    return m;
  };
  struct Case {
    const char* name;
    FileMessage m;
    std::string raw;
  };
  std::vector<Case> cases;
  for (std::size_t len : {0u, 1u, 2u, 3u, 4u, 32768u}) {
    FileMessage m = base();
    m.offset = static_cast<std::int64_t>(len) * 32768;
    std::string raw;
    while (raw.size() < len) raw += all;
    raw.resize(len);
    cases.push_back({"a chunk", m, raw});
  }
  {
    FileMessage m = base();
    m.transfer_id = "id with \"quotes\" <and> \\ \x01";
    m.session_id.clear();
    m.generation = 0;
    m.offset = -1;
    cases.push_back({"strings to escape, a negative offset", m, all});
  }
  {
    FileMessage m = base();
    m.name = "n\xc3\xa9";
    m.size = 9;
    m.sha256 = std::string(64, 'a');
    m.next = 3;
    m.ok = true;
    m.error = "e";
    m.entries.push_back(FsEntry{"x", "/x", "file", 1, "t"});
    m.relative_parts = {"a", "b"};
    m.limit = 4;
    cases.push_back({"every member around data", m, "abc"});
  }
  {
    FileMessage m = base();
    m.data = "ignored";
    cases.push_back({"a data field of its own is not written", m, "xy"});
  }
  std::string out = "kept:";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileMessage want = c.m;
    want.data = Base64StdEncode(c.raw);
    out.resize(5);
    AppendDataMessage(c.m, c.raw, out);
    EXPECT_EQ(out, "kept:" + EncodeMessage(want));
    const auto back = ParseMessage(std::string_view(out).substr(5));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->data, want.data);
    EXPECT_EQ(back->offset, c.m.offset);
  }
}

}  // namespace
}  // namespace qv::filetransfer
