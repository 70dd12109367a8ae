#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace qv::json {
namespace {

TEST(JsonWriteTest, EscapesStringsAsGoDoes) {
  const struct {
    const char* name;
    std::string in;
    std::string_view want;  // without the surrounding quotes
  } kCases[] = {
      {"plain", "hello, world", "hello, world"},
      {"quote and backslash", "a\"b\\c", R"(a\"b\\c)"},
      {"short escapes", "\n\r\t\b\f", R"(\n\r\t\b\f)"},
      {"other controls", "\x01\x1f\x0b", R"(\u0001\u001f\u000b)"},
      {"nul inside", std::string("a\0b", 3), R"(a\u0000b)"},
      {"delete stays", "\x7f", "\x7f"},
      {"html", "<a href='x'>&amp;</a>", R"(\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e)"},
      {"line separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"(a\u2028b\u2029)"},
      {"neighbour of separators", "\xe2\x80\xaa\xe2\x80\xa7", "\xe2\x80\xaa\xe2\x80\xa7"},
      {"valid multibyte", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"replacement char itself", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"byte ff", "\xff", R"(\ufffd)"},
      {"bytes fe ff",
       "a\xfe\xff"
       "b",
       R"(a\ufffd\ufffdb)"},
      {"lone continuation", "\x80", R"(\ufffd)"},
      {"truncated 3-byte", "\xe2\x82", R"(\ufffd\ufffd)"},
      {"truncated 3-byte then ascii", "\xe2\x82x", R"(\ufffd\ufffdx)"},
      {"truncated 4-byte", "\xf0\x9f\x98", R"(\ufffd\ufffd\ufffd)"},
      {"overlong nul", "\xc0\x80", R"(\ufffd\ufffd)"},
      {"overlong 2-byte", "\xc1\xbf", R"(\ufffd\ufffd)"},
      {"overlong 3-byte slash", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
      {"overlong 4-byte", "\xf0\x8f\xbf\xbf", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"high surrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"low surrogate", "\xed\xbf\xbf", R"(\ufffd\ufffd\ufffd)"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"invalid then valid", "\xff\xc3\xa9<",
       R"(\ufffd)"
       "\xc3\xa9"
       R"(\u003c)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Write(Value(c.in)), "\"" + std::string(c.want) + "\"");
    // The same text appended after what the buffer already holds.
    std::string out = "{\"k\":";
    AppendString(out, c.in);
    EXPECT_EQ(out, "{\"k\":\"" + std::string(c.want) + "\"");
  }
}

TEST(JsonWriteTest, EscapesKeysLikeStrings) {
  Value obj = Value::object();
  obj["<k&\xff>"] = 1;
  EXPECT_EQ(Write(obj), R"({"\u003ck\u0026\ufffd\u003e":1})");
}

TEST(JsonWriteTest, KeepsInsertionOrder) {
  Value obj = Value::object();
  obj["zeta"] = 1;
  obj["alpha"] = Value::array({true, false, nullptr});
  obj["mid"] = Value::object();
  obj["mid"]["y"] = "x";
  obj["mid"]["b"] = Value::array();
  EXPECT_EQ(Write(obj), R"({"zeta":1,"alpha":[true,false,null],"mid":{"y":"x","b":[]}})");
}

TEST(JsonWriteTest, WritesIntegersExactly) {
  const struct {
    Value in;
    std::string_view want;
  } kCases[] = {
      {Value(0), "0"},
      {Value(-1), "-1"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(std::uint64_t{1} << 53 | 1), "9007199254740993"},  // not a double
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Write(c.in), c.want);
  }
}

TEST(JsonWriteTest, FormatsFloatsAsGoDoes) {
  const struct {
    double in;
    std::string_view want;
  } kCases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100000.0, "100000"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {1.5e-100, "1.5e-100"},
      {5e-324, "5e-324"},
      {0.5, "0.5"},
      {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Write(Value(c.in)), c.want);
  }
}

TEST(JsonWriteTest, NonFiniteFloatsBecomeNull) {
  Value arr = Value::array({std::nan(""), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(Write(arr), "[null,null,null]");
}

TEST(JsonWriteTest, WritesBinaryAsStandardBase64) {
  Value obj = Value::object();
  obj["key"] = Value::binary({0xFB, 0xFF});
  obj["none"] = Value::binary({});
  EXPECT_EQ(Write(obj), R"({"key":"+/8=","none":""})");
}

// A record with Go-style optional fields, written empty and full.
Value VerifyResult(std::string_view status, std::string_view code, std::int64_t retry_after_ns,
                   std::uint64_t challenges, bool touch_again, std::string_view receipt,
                   double score) {
  Value v = Value::object();
  v["status"] = std::string(status);
  PutIfNotEmpty(v, "code", code);
  PutIfNotZero(v, "retry_after", retry_after_ns);
  v["challenges"] = challenges;
  PutIfTrue(v, "touch_again", touch_again);
  PutBytesIfNotEmpty(v, "receipt", receipt);
  PutIfNotZero(v, "score", score);
  return v;
}

TEST(JsonHelpersTest, OmitsEmptyFields) {
  EXPECT_EQ(Write(VerifyResult("", "", 0, 0, false, "", 0.0)), R"({"status":"","challenges":0})");
  EXPECT_EQ(Write(VerifyResult("", "", 0, 0, false, "", -0.0)), R"({"status":"","challenges":0})");
  EXPECT_EQ(Write(VerifyResult("ok", "c<1>", -5, 2, true, "\xfb\xff", 0.25)),
            R"({"status":"ok","code":"c\u003c1\u003e","retry_after":-5,"challenges":2,)"
            R"("touch_again":true,"receipt":"+/8=","score":0.25})");
}

TEST(JsonHelpersTest, PutsIntegersOfEveryWidth) {
  Value v;  // null becomes an object
  PutIfNotZero(v, "u8", std::uint8_t{255});
  PutIfNotZero(v, "i32", std::int32_t{-7});
  PutIfNotZero(v, "u64", std::numeric_limits<std::uint64_t>::max());
  PutIfNotZero(v, "i64", std::numeric_limits<std::int64_t>::min());
  PutIfNotZero(v, "zero", 0);
  PutIfNotZero(v, "zero_u", 0u);
  EXPECT_EQ(Write(v),
            R"({"u8":255,"i32":-7,"u64":18446744073709551615,"i64":-9223372036854775808})");
}

TEST(JsonHelpersTest, BytesAreStandardBase64WithPadding) {
  Value v = Value::object();
  PutBytes(v, "empty", "");
  PutBytes(v, "one", "f");
  PutBytes(v, "high", "\xfb\xff\xbf");
  PutBytesIfNotEmpty(v, "skipped", "");
  EXPECT_EQ(Write(v), R"({"empty":"","one":"Zg==","high":"+/+/"})");
}

TEST(JsonHelpersTest, ListsDistinguishAbsentFromEmpty) {
  const std::optional<std::vector<std::string>> absent;
  const std::optional<std::vector<std::string>> empty = std::vector<std::string>{};
  const std::optional<std::vector<std::string>> two = std::vector<std::string>{"a", "<b>"};
  struct Item {
    int n;
  };
  const std::optional<std::vector<Item>> items = std::vector<Item>{{1}, {2}};
  auto item_json = [](const Item& i) {
    Value v = Value::object();
    v["n"] = i.n;
    return v;
  };

  Value v = Value::object();
  v["absent"] = ListOrNull(absent);
  v["empty"] = ListOrNull(empty);
  v["two"] = ListOrNull(two);
  v["items"] = ListOrNull(items, item_json);
  v["nil_when_empty"] = ListNullIfEmpty(std::vector<int>{});
  v["ints"] = ListNullIfEmpty(std::vector<int>{3, -4});
  PutListIfNotEmpty(v, "omitted", std::vector<std::string>{});
  PutListIfNotEmpty(v, "kept", std::vector<Item>{{5}}, item_json);
  EXPECT_EQ(Write(v), R"({"absent":null,"empty":[],"two":["a","\u003cb\u003e"],)"
                      R"("items":[{"n":1},{"n":2}],"nil_when_empty":null,"ints":[3,-4],)"
                      R"("kept":[{"n":5}]})");
}

TEST(JsonParseTest, RoundTripsGoOutput) {
  const std::string_view kTexts[] = {
      R"({"b":1,"a":[true,false,null],"c":{"y":"x","e":{}},"d":[]})",
      R"({"s":"\u003c\u003e\u0026\u2028\n\"\\","n":-1,"u":18446744073709551615,"f":0.1})",
      R"([1e+21,1e-7,-2.5,123456789012345680000,0.000001])",
      R"("\u0000\u001f\b\f")",
      "\"\xc3\xa9\xf0\x9f\x98\x80\"",
  };
  for (std::string_view text : kTexts) {
    SCOPED_TRACE(text);
    auto got = Parse(text);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(Write(*got), text);
  }
}

TEST(JsonParseTest, RefusesMalformedText) {
  const struct {
    const char* name;
    std::string_view in;
  } kCases[] = {
      {"empty", ""},
      {"only blanks", " \n\t"},
      {"trailing garbage", "{} x"},
      {"two values", "1 2"},
      {"two objects", "{}{}"},
      {"trailing comma", "[1,]"},
      {"unquoted key", "{a:1}"},
      {"single quotes", "{'a':1}"},
      {"comment", "{} // note"},
      {"block comment", "/* c */ {}"},
      {"byte order mark", "\xef\xbb\xbf{}"},
      {"invalid utf-8 in string", "\"\xff\""},
      {"overlong in string", "\"\xc0\xaf\""},
      {"surrogate bytes in string", "\"\xed\xa0\x80\""},
      {"invalid utf-8 in key", "{\"\xfe\":1}"},
      {"raw control in string", "\"a\nb\""},
      {"lone surrogate escape", R"("\ud800")"},
      {"bad escape", R"("\x41")"},
      {"leading zero", "01"},
      {"plus sign", "+1"},
      {"bare fraction", ".5"},
      {"NaN", "NaN"},
      {"Infinity", "[Infinity]"},
      {"float overflow", "1e400"},
      {"unterminated", R"({"a":)"},
      {"unterminated string", R"("abc)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.in);
    ASSERT_FALSE(got.has_value()) << Write(*got);
    EXPECT_TRUE(got.error().Text().starts_with("json: ")) << got.error().Text();
  }
}

TEST(JsonParseTest, ErrorTextDoesNotEchoInput) {
  auto got = Parse(R"({"token":"secret-value-123)");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text().find("secret"), std::string::npos) << got.error().Text();
}

TEST(JsonParseTest, AcceptsSurroundingWhitespace) {
  auto got = Parse(" \t\r\n{\"a\":[ 1 , 2 ]}\n ");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(Write(*got), R"({"a":[1,2]})");
}

TEST(JsonParseTest, ChecksSizeCapBeforeParsing) {
  // Malformed and over the cap: the cap is what is reported.
  auto over = Parse("[[[[[[[[[[[", 10);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(Is(over.error(), ErrTooLarge()));
  EXPECT_EQ(over.error().Text(), "json: input too large");

  EXPECT_TRUE(Parse(R"({"a":"b"})", 9).has_value());  // exactly the cap
  EXPECT_FALSE(Parse(R"({"a":"bc"})", 9).has_value());
  EXPECT_TRUE(Parse(R"({"a":"bc"})", 0).has_value());  // 0: no cap
}

TEST(JsonParseTest, CapsNestingDepth) {
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  auto deepest = Parse(nested(kMaxDepth, '[', ']'));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().Text();
  EXPECT_EQ(Write(*deepest), nested(kMaxDepth, '[', ']'));  // Write does not recurse

  for (const std::string& text :
       {nested(kMaxDepth + 1, '[', ']'), std::string(100000, '['), std::string(100000, '{'),
        std::string(5000, '[') + std::string(5001, '{')}) {
    auto got = Parse(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrTooDeep())) << got.error().Text();
  }

  // Brackets inside strings, escaped quotes included, are not nesting.
  const std::string in_string = "[\"\\\"" + std::string(20000, '[') + "\"]";
  auto got = Parse(in_string);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ((*got)[0].get<std::string>().size(), 20001u);
}

// Parses {"x": <literal>} and reads field x with `read`.
template <class T, class Read>
void ExpectField(std::string_view literal, Read read, std::optional<T> want,
                 std::string_view want_error) {
  SCOPED_TRACE(literal);
  auto doc = Parse("{\"x\":" + std::string(literal) + "}");
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  ObjectReader r(*doc);
  const std::optional<T> got = read(r);
  EXPECT_EQ(got, want);
  if (want_error.empty()) {
    EXPECT_TRUE(r.ok()) << r.error()->Text();
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error()->Text(), want_error);
  }
}

template <class T>
struct FieldCase {
  std::string_view literal;
  std::optional<T> want;
  std::string_view error;  // empty: no error
};

TEST(JsonReadTest, U64IsStrict) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const FieldCase<std::uint64_t> kCases[] = {
      {"0", 0, ""},
      {"18446744073709551615", kMax, ""},
      {"9007199254740993", 9007199254740993u, ""},
      {"null", std::nullopt, ""},
      {"-1", std::nullopt, "json: cannot unmarshal number -1 into field x of type uint64"},
      {"1.5", std::nullopt, "json: cannot unmarshal number 1.5 into field x of type uint64"},
      {"1.0", std::nullopt, "json: cannot unmarshal number 1 into field x of type uint64"},
      {"1e3", std::nullopt, "json: cannot unmarshal number 1000 into field x of type uint64"},
      {"18446744073709551616", std::nullopt,
       "json: cannot unmarshal number 18446744073709552000 into field x of type uint64"},
      {"\"1\"", std::nullopt, "json: cannot unmarshal string into field x of type uint64"},
      {"true", std::nullopt, "json: cannot unmarshal bool into field x of type uint64"},
      {"[1]", std::nullopt, "json: cannot unmarshal array into field x of type uint64"},
      {"{}", std::nullopt, "json: cannot unmarshal object into field x of type uint64"},
  };
  for (const auto& c : kCases) {
    ExpectField<std::uint64_t>(
        c.literal, [](ObjectReader& r) { return r.U64("x"); }, c.want, c.error);
  }
}

TEST(JsonReadTest, SignedAndNarrowIntegersKeepTheirRanges) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const FieldCase<std::int64_t> kI64[] = {
      {"-9223372036854775808", kMin, ""},
      {"9223372036854775807", kMax, ""},
      {"-1", -1, ""},
      {"9223372036854775808", std::nullopt,
       "json: cannot unmarshal number 9223372036854775808 into field x of type int64"},
      {"-9223372036854775809", std::nullopt,
       "json: cannot unmarshal number -9223372036854776000 into field x of type int64"},
      {"2.5", std::nullopt, "json: cannot unmarshal number 2.5 into field x of type int64"},
  };
  for (const auto& c : kI64) {
    ExpectField<std::int64_t>(
        c.literal, [](ObjectReader& r) { return r.I64("x"); }, c.want, c.error);
  }
  const FieldCase<std::uint32_t> kU32[] = {
      {"4294967295", 4294967295u, ""},
      {"4294967296", std::nullopt,
       "json: cannot unmarshal number 4294967296 into field x of type uint32"},
      {"-1", std::nullopt, "json: cannot unmarshal number -1 into field x of type uint32"},
  };
  for (const auto& c : kU32) {
    ExpectField<std::uint32_t>(
        c.literal, [](ObjectReader& r) { return r.U32("x"); }, c.want, c.error);
  }
  const FieldCase<int> kInt[] = {
      {"2147483647", 2147483647, ""},
      {"-2147483648", -2147483647 - 1, ""},
      {"2147483648", std::nullopt,
       "json: cannot unmarshal number 2147483648 into field x of type int"},
      {"-2147483649", std::nullopt,
       "json: cannot unmarshal number -2147483649 into field x of type int"},
      {"false", std::nullopt, "json: cannot unmarshal bool into field x of type int"},
  };
  for (const auto& c : kInt) {
    ExpectField<int>(
        c.literal, [](ObjectReader& r) { return r.Int("x"); }, c.want, c.error);
  }
}

TEST(JsonReadTest, ScalarsNeedTheirOwnType) {
  const FieldCase<double> kDouble[] = {
      {"1", 1.0, ""},
      {"-0.5", -0.5, ""},
      {"1e3", 1000.0, ""},
      {"18446744073709551615", 18446744073709551615.0, ""},
      {"\"1\"", std::nullopt, "json: cannot unmarshal string into field x of type float64"},
  };
  for (const auto& c : kDouble) {
    ExpectField<double>(
        c.literal, [](ObjectReader& r) { return r.Double("x"); }, c.want, c.error);
  }
  const FieldCase<bool> kBool[] = {
      {"true", true, ""},
      {"false", false, ""},
      {"1", std::nullopt, "json: cannot unmarshal number into field x of type bool"},
      {"\"true\"", std::nullopt, "json: cannot unmarshal string into field x of type bool"},
  };
  for (const auto& c : kBool) {
    ExpectField<bool>(
        c.literal, [](ObjectReader& r) { return r.Bool("x"); }, c.want, c.error);
  }
  const FieldCase<std::string> kString[] = {
      {R"("a\u003cb")", "a<b", ""},
      {R"("")", "", ""},
      {"1", std::nullopt, "json: cannot unmarshal number into field x of type string"},
      {"true", std::nullopt, "json: cannot unmarshal bool into field x of type string"},
      {"{}", std::nullopt, "json: cannot unmarshal object into field x of type string"},
  };
  for (const auto& c : kString) {
    ExpectField<std::string>(
        c.literal, [](ObjectReader& r) { return r.String("x"); }, c.want, c.error);
  }
  const FieldCase<std::string> kBytes[] = {
      {R"("+/8=")", "\xfb\xff", ""},
      {R"("")", "", ""},
      {R"("-_8")", std::nullopt, "illegal base64 data at input byte 0"},
      {R"("Zg")", std::nullopt, "illegal base64 data at input byte 0"},
      {"5", std::nullopt, "json: cannot unmarshal number into field x of type []uint8"},
  };
  for (const auto& c : kBytes) {
    ExpectField<std::string>(
        c.literal, [](ObjectReader& r) { return r.Bytes("x"); }, c.want, c.error);
  }
  using Strings = std::vector<std::string>;
  const FieldCase<Strings> kStrings[] = {
      {R"(["a",null,"b"])", Strings{"a", "", "b"}, ""},
      {"[]", Strings{}, ""},
      {"null", std::nullopt, ""},
      {R"(["a",1])", std::nullopt, "json: cannot unmarshal number into field x of type string"},
      {R"("a")", std::nullopt, "json: cannot unmarshal string into field x of type []string"},
  };
  for (const auto& c : kStrings) {
    ExpectField<Strings>(
        c.literal, [](ObjectReader& r) { return r.Strings("x"); }, c.want, c.error);
  }
}

TEST(JsonReadTest, ReadsARecordIgnoringUnknownKeys) {
  auto doc = Parse(R"({"extra":{"deep":[1,2]},"name":"n","Count":7,"count":3,)"
                   R"("opt":null,"grant":{"person":"p"},"dup":1,"dup":2})");
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  ObjectReader r(*doc);
  EXPECT_EQ(r.String("name"), "n");
  EXPECT_EQ(r.U64("count"), 3u);            // exact match, not "Count"
  EXPECT_EQ(r.U64("COUNT"), std::nullopt);  // no case-insensitive fallback
  EXPECT_EQ(r.String("opt"), std::nullopt);
  EXPECT_EQ(r.Raw("opt"), nullptr);
  EXPECT_EQ(r.String("missing"), std::nullopt);
  EXPECT_EQ(r.I64("dup"), 2);  // the last duplicate wins, as in Go
  const Value* grant = r.Raw("grant");
  ASSERT_NE(grant, nullptr);
  ObjectReader g(*grant);
  EXPECT_EQ(g.String("person"), "p");
  EXPECT_TRUE(g.ok());
  EXPECT_TRUE(r.ok());
}

TEST(JsonReadTest, FirstErrorSticksAndOtherFieldsStillRead) {
  auto doc = Parse(R"({"a":"x","b":-1,"c":2,"d":true})");
  ASSERT_TRUE(doc.has_value());
  ObjectReader r(*doc);
  EXPECT_EQ(r.U64("a"), std::nullopt);
  EXPECT_EQ(r.U64("b"), std::nullopt);
  EXPECT_EQ(r.U64("c"), 2u);
  EXPECT_EQ(r.Bool("d"), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->Text(), "json: cannot unmarshal string into field a of type uint64");
}

TEST(JsonReadTest, TopLevelMustBeObjectOrNull) {
  const struct {
    std::string_view text;
    std::string_view error;  // empty: no error
  } kCases[] = {
      {"null", ""},
      {"{}", ""},
      {"[]", "json: cannot unmarshal array into object"},
      {"\"s\"", "json: cannot unmarshal string into object"},
      {"1", "json: cannot unmarshal number into object"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto doc = Parse(c.text);
    ASSERT_TRUE(doc.has_value());
    ObjectReader r(*doc);
    EXPECT_EQ(r.String("x"), std::nullopt);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error()->Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace qv::json
