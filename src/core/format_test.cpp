#include "core/format.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv {

// A type that prints itself, as a Go type with a String method would.
struct Peer {
  std::string name;
  int port;
};
std::string FormatValue(const Peer& p) { return Sprintf("%s:%d", p.name, p.port); }

enum class Purpose { kSigning = 2, kSealing = 7 };

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kMaxUint64 = std::numeric_limits<std::uint64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The expected texts below are what Go's fmt.Sprintf prints for the same
// format and the Go counterpart of each argument (int for int, uint8 for
// char and uint8_t, int32 for char32_t, []byte for byte vectors,
// time.Duration for chrono durations, errors.New for Error::New, nil for
// nullopt).
struct Case {
  const char* call;  // the arguments as written, for the failure message
  std::string got;
  std::string_view want;
};
#define QV_CASE(want, ...) \
  Case { #__VA_ARGS__, Sprintf(__VA_ARGS__), want }

void ExpectCases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(SprintfTest, Integers) {
  const Case kCases[] = {
      QV_CASE("42", "%d", 42),
      QV_CASE("-42", "%d", -42),
      QV_CASE("   42|", "%5d|", 42),
      QV_CASE("42   |", "%-5d|", 42),
      QV_CASE("-0042", "%05d", -42),
      QV_CASE("+42", "%+d", 42),
      QV_CASE(" 42", "% d", 42),
      QV_CASE("ff", "%x", 255),
      QV_CASE("FF", "%X", 255),
      QV_CASE("0xff", "%#x", 255),
      QV_CASE("0XFF", "%#X", 255),
      QV_CASE("07", "%02x", std::uint8_t{7}),
      QV_CASE("deadbeef", "%08x", std::uint64_t{3735928559}),
      QV_CASE("0x000000ff", "%#08x", 255),
      QV_CASE("-ff", "%x", -255),
      QV_CASE("10", "%o", 8),
      QV_CASE("010", "%#o", 8),
      QV_CASE("0o10", "%O", 8),
      QV_CASE("101", "%b", 5),
      QV_CASE("0b101", "%#b", 5),
      QV_CASE("007", "%.3d", 7),
      QV_CASE("    -007|", "%8.3d|", -7),
      QV_CASE("     007|", "%08.3d|", 7),
      QV_CASE("|", "%.0d|", 0),
      QV_CASE("     |", "%5.0d|", 0),
      QV_CASE("-9223372036854775808", "%d", kMinInt64),
      QV_CASE("18446744073709551615", "%d", kMaxUint64),
      QV_CASE("ffffffffffffffff", "%x", kMaxUint64),
      QV_CASE("-128", "%v", std::int8_t{-128}),
      QV_CASE("-300", "%d", std::int16_t{-300}),
      QV_CASE("65535", "%v", std::uint16_t{65535}),
      QV_CASE("7", "%v", 7u),
      QV_CASE("-5", "%v", std::int64_t{-5}),
      QV_CASE("+3    |", "%-+6d|", 3),
      QV_CASE(" 0003", "% 05d", 3),
      QV_CASE("-0003", "%+05d", -3),
      QV_CASE("3    |", "%-05d|", 3),
      QV_CASE("0", "%x", 0u),
      QV_CASE("0x0", "%#x", 0),
      QV_CASE("0", "%#o", 0),
      QV_CASE("      00ff|", "%10.4x|", 255),
      QV_CASE("0xff      |", "%-#10x|", 255),
      QV_CASE("5", "%+v", 5),
      QV_CASE("%!s(int=5)", "%s", 5),
      QV_CASE("%!t(uint8=1)", "%t", std::uint8_t{1}),
  };
  ExpectCases(kCases);
}

TEST(SprintfTest, RunesAndBytes) {
  const Case kCases[] = {
      QV_CASE("世", "%c", 19990),
      QV_CASE("😀", "%c", char32_t{0x1f600}),
      QV_CASE("�", "%c", -1),
      QV_CASE("�", "%c", 55296),
      QV_CASE("�", "%c", 1114112),
      QV_CASE("  ☺|", "%3c|", char32_t{0x263a}),
      QV_CASE("'x'", "%q", char32_t{0x78}),
      QV_CASE("'\\x7f'", "%q", 127),
      QV_CASE("'\\u2028'", "%q", 8232),
      QV_CASE("'\\''", "%q", char32_t{0x27}),
      QV_CASE("'\"'", "%q", char32_t{0x22}),
      QV_CASE("'\\x00'", "%q", 0),
      QV_CASE("'\\u263a'", "%+q", char32_t{0x263a}),
      QV_CASE("'�'", "%q", char32_t{0xd800}),
      QV_CASE("U+1F600", "%U", 128512),
      QV_CASE("U+263A '☺'", "%#U", char32_t{0x263a}),
      QV_CASE("U+000A", "%#U", 10),
      QV_CASE("U+000041", "%.6U", 65),
      QV_CASE("U+FFFFFFFFFFFFFFFF", "%U", -1),
      QV_CASE("  U+0041|", "%8U|", 65),
      QV_CASE("97", "%v", 'a'),
      QV_CASE("97", "%d", 'a'),
      QV_CASE("a", "%c", 'a'),
      QV_CASE("61", "%x", 'a'),
      QV_CASE("'\\''", "%q", '\''),
      QV_CASE("uint8", "%T", 'a'),
      QV_CASE("int32", "%T", char32_t{0x41}),
  };
  ExpectCases(kCases);
}

TEST(SprintfTest, Strings) {
  const Case kCases[] = {
      QV_CASE("hello", "%s", "hello"),
      QV_CASE("hello", "%v", "hello"),
      QV_CASE("        hi|", "%10s|", "hi"),
      QV_CASE("hi        |", "%-10s|", "hi"),
      QV_CASE("abc", "%.3s", "abcdef"),
      QV_CASE("日本", "%.2s", "日本語"),
      QV_CASE("    日|", "%5.1s|", "日本語"),
      QV_CASE("   日本|", "%5s|", "日本"),
      QV_CASE("0000ab", "%06s", "ab"),
      QV_CASE("ab    |", "%-06s|", "ab"),
      QV_CASE("view", "%s", std::string_view("view")),
      QV_CASE(std::string_view("nul\000byte", 8), "%s", std::string("nul\000byte", 8)),
      QV_CASE("|", "%.0s|", "abc"),
      QV_CASE("", "%s", ""),
      QV_CASE("6869", "%x", "hi"),
      QV_CASE("6869", "%X", "hi"),
      QV_CASE("61 62 63", "% x", "abc"),
      QV_CASE("0x616263", "%#x", "abc"),
      QV_CASE("0x61 0x62 0x63", "%# x", "abc"),
      QV_CASE("0X61 0X62 0X63", "%# X", "abc"),
      QV_CASE("6162", "%.2x", "abcdef"),
      QV_CASE("    6162|", "%8x|", "ab"),
      QV_CASE("6162    |", "%-8x|", "ab"),
      QV_CASE("00006162", "%08x", "ab"),
      QV_CASE("", "%x", ""),
      QV_CASE("     |", "%5x|", ""),
      QV_CASE("e697a5", "%x", "日"),
      QV_CASE("\"hello\"", "%q", "hello"),
      QV_CASE("\"a\\\"b\\\\c\"", "%q", "a\"b\\c"),
      QV_CASE("\"\\a\\b\\f\\n\\r\\t\\v\"", "%q", "\007\010\014\012\015\011\013"),
      QV_CASE("\"\\x00\\x1f\\x7f\"", "%q", std::string("\000\037\177", 3)),
      QV_CASE("\"日本\"", "%q", "日本"),
      QV_CASE("\"\\u65e5\\u672c\"", "%+q", "日本"),
      QV_CASE("\"back`tick\"", "%#q", "back`tick"),
      QV_CASE("`raw\\n`", "%#q", "raw\\n"),
      QV_CASE("`tab\011here`", "%#q", "tab\011here"),
      QV_CASE("\"nl\\n\"", "%#q", "nl\012"),
      QV_CASE("\"\\ufeffbom\"", "%#q", "\357\273\277bom"),
      QV_CASE("\"abc\"", "%.3q", "abcdef"),
      QV_CASE("    \"ab\"|", "%8q|", "ab"),
      QV_CASE("\"ab\"    |", "%-8q|", "ab"),
      QV_CASE("0000\"ab\"", "%08q", "ab"),
      QV_CASE("\"\\xff\\xfe\"", "%q", "\377\376"),
      QV_CASE("\"\\u00ad\"", "%q", "\302\255"),
      QV_CASE("\"\\u2028\"", "%q", "\342\200\250"),
      QV_CASE("\"😀\"", "%q", "😀"),
      QV_CASE("\"\\U000e0001\"", "%q", "\363\240\200\201"),
      QV_CASE("\"\\xed\\xa0\\x80\"", "%q", "\355\240\200"),
      QV_CASE("\"\\xe2\\x82\"", "%q", "\342\202"),
      QV_CASE("\"\\xc0\\xaf\"", "%q", "\300\257"),
      QV_CASE("\"�\"", "%q", "�"),
      QV_CASE("\"\\U0001f600\\u00e9\"", "%+q", "😀é"),
      QV_CASE("%!d(string=abc)", "%d", "abc"),
      QV_CASE("%!t(string=abc)", "%t", "abc"),
  };
  ExpectCases(kCases);
}

TEST(SprintfTest, Floats) {
  const Case kCases[] = {
      QV_CASE("1e+06", "%v", 1e6),
      QV_CASE("123456", "%v", 123456.0),
      QV_CASE("100000", "%v", 100000.0),
      QV_CASE("1.234567e+06", "%v", 1234567.0),
      QV_CASE("1e+20", "%v", 1e20),
      QV_CASE("1e+21", "%v", 1e21),
      QV_CASE("0.0001", "%v", 0.0001),
      QV_CASE("1e-05", "%v", 0.00001),
      QV_CASE("1e-07", "%v", 1e-7),
      QV_CASE("3", "%v", 3.0),
      QV_CASE("0.1", "%v", 0.1),
      QV_CASE("-2.5", "%v", -2.5),
      QV_CASE("0", "%v", 0.0),
      QV_CASE("-0", "%v", -0.0),
      QV_CASE("1.7976931348623157e+308", "%v", 1.7976931348623157e308),
      QV_CASE("5e-324", "%v", 5e-324),
      QV_CASE("1.23456789e+08", "%v", 123456789.0),
      QV_CASE("0.30000000000000004", "%v", 0.30000000000000004),
      QV_CASE("1.2345678e+07", "%v", 12345678.0),
      QV_CASE("1.2345e-05", "%v", 0.000012345),
      QV_CASE("0.1", "%v", 0.1f),
      QV_CASE("1.6777216e+07", "%v", 16777216.0f),
      QV_CASE("3.4028235e+38", "%v", 3.4028235e38f),
      QV_CASE("1e-07", "%v", 1e-7f),
      QV_CASE("3.141590", "%f", 3.14159),
      QV_CASE("3.14", "%.2f", 3.14159),
      QV_CASE("2", "%.0f", 2.5),
      QV_CASE("4", "%.0f", 3.5),
      QV_CASE("0.12", "%.2f", 0.125),
      QV_CASE("0.38", "%.2f", 0.375),
      QV_CASE("  3.14|", "%6.2f|", 3.14159),
      QV_CASE("3.14    |", "%-8.2f|", 3.14159),
      QV_CASE("-0003.14", "%08.2f", -3.14159),
      QV_CASE("+2.0", "%+.1f", 2.0),
      QV_CASE(" 2.0", "% .1f", 2.0),
      QV_CASE("0.10000000000000000555", "%.20f", 0.1),
      QV_CASE("1.500000", "%F", 1.5),
      QV_CASE("100000000000000000000.000000", "%f", 1e20),
      QV_CASE("-0.0", "%.1f", -0.04),
      QV_CASE("1.234568e+05", "%e", 123456.789),
      QV_CASE("1.234568E+05", "%E", 123456.789),
      QV_CASE("1.23e-04", "%.2e", 0.000123),
      QV_CASE("0.000000e+00", "%e", 0.0),
      QV_CASE("1.000000e+100", "%e", 1e100),
      QV_CASE("1.000000e-100", "%e", 1e-100),
      QV_CASE("1.000e+01", "%.3e", 9.9996),
      QV_CASE("1.000000e-01", "%e", 0.1f),
      QV_CASE("6e+00", "%.0e", 5.5),
      QV_CASE("123456.789", "%g", 123456.789),
      QV_CASE("1e+06", "%g", 1e6),
      QV_CASE("1E-07", "%G", 1e-7),
      QV_CASE("1.23e+05", "%.3g", 123456.789),
      QV_CASE("1", "%.3g", 1.0),
      QV_CASE("1", "%.10g", 1.0),
      QV_CASE("0.000123", "%.3g", 0.0001234),
      QV_CASE("0", "%.1g", 0.0),
      QV_CASE("2e+01", "%.0g", 25.0),
      QV_CASE("10", "%.2g", 9.96),
      QV_CASE("0.1", "%g", 0.1f),
      QV_CASE("100000", "%g", 100000.0),
      QV_CASE("100", "%.5g", 100.0),
      QV_CASE("1e-05", "%.3g", 1e-5),
      QV_CASE("1E+21", "%G", 1e21),
      QV_CASE("1.00000", "%#g", 1.0),
      QV_CASE("1.00", "%#.3g", 1.0),
      QV_CASE("3.", "%#.0f", 3.0),
      QV_CASE("1.000000e+00", "%#e", 1.0),
      QV_CASE("1.00000e+06", "%#g", 1e6),
      QV_CASE("0.000", "%#.4g", 0.0),
      QV_CASE("1.23456789e+08", "%#g", 123456789.0),
      QV_CASE("+Inf", "%v", kInf),
      QV_CASE("-Inf", "%v", -kInf),
      QV_CASE("NaN", "%v", kNaN),
      QV_CASE("NaN", "%+v", kNaN),
      QV_CASE("+NaN", "%+f", kNaN),
      QV_CASE(" NaN", "% f", kNaN),
      QV_CASE("      -Inf", "%010f", -kInf),
      QV_CASE(" +Inf|", "%5.1f|", kInf),
      QV_CASE("+Inf", "%+f", kInf),
      QV_CASE(" Inf", "% f", kInf),
      QV_CASE("0001.500", "%08.3f", 1.5),
      QV_CASE("+001.500", "%+08.3f", 1.5),
      QV_CASE(" 001.500", "% 08.3f", 1.5),
      QV_CASE("1.500   |", "%-08.3f|", 1.5),
      QV_CASE("3.14", "%.3v", 3.14159),
      QV_CASE("     1e+06|", "%10v|", 1e6),
      QV_CASE("%!d(float64=1.5)", "%d", 1.5),
      QV_CASE("%!s(float32=1.5)", "%s", 1.5f),
  };
  ExpectCases(kCases);
}

TEST(SprintfTest, Bools) {
  const Case kCases[] = {
      QV_CASE("true", "%t", true),           QV_CASE("false", "%v", false),
      QV_CASE("  true|", "%6t|", true),      QV_CASE("true  |", "%-6v|", true),
      QV_CASE("%!d(bool=true)", "%d", true), QV_CASE("%!s(bool=false)", "%s", false),
  };
  ExpectCases(kCases);
}

TEST(SprintfTest, Durations) {
  const Case kCases[] = {
      QV_CASE("0s", "%v", nanoseconds(0)),
      QV_CASE("1ns", "%v", nanoseconds(1)),
      QV_CASE("999ns", "%v", nanoseconds(999)),
      QV_CASE("1µs", "%v", nanoseconds(1000)),
      QV_CASE("1.001µs", "%v", nanoseconds(1001)),
      QV_CASE("1.5µs", "%v", nanoseconds(1500)),
      QV_CASE("1.5ms", "%v", nanoseconds(1500000)),
      QV_CASE("999.999999ms", "%v", nanoseconds(999999999)),
      QV_CASE("1s", "%v", nanoseconds(1000000000)),
      QV_CASE("1.000000001s", "%v", nanoseconds(1000000001)),
      QV_CASE("15s", "%v", nanoseconds(15000000000)),
      QV_CASE("1m0s", "%v", nanoseconds(60000000000)),
      QV_CASE("1h0m0s", "%v", nanoseconds(3600000000000)),
      QV_CASE("2h3m4.5s", "%v", nanoseconds(7384500000000)),
      QV_CASE("-1.5ms", "%s", nanoseconds(-1500000)),
      QV_CASE("-2562047h47m16.854775808s", "%v", nanoseconds(kMinInt64)),
      QV_CASE("2562047h47m16.854775807s", "%v", nanoseconds(kMaxInt64)),
      QV_CASE("1500", "%d", nanoseconds(1500)),
      QV_CASE("\"1.5µs\"", "%q", nanoseconds(1500)),
      QV_CASE("     1.5µs|", "%10v|", nanoseconds(1500)),
      QV_CASE("1.", "%.2s", nanoseconds(1500)),
      QV_CASE("316e73", "%x", nanoseconds(1)),
      QV_CASE("%!t(time.Duration=1000000000)", "%t", nanoseconds(1000000000)),
      QV_CASE("time.Duration", "%T", nanoseconds(1)),
      QV_CASE("1m30s", "%v", seconds(90)),
      QV_CASE("1.5s", "%v", milliseconds(1500)),
      QV_CASE("36h0m0s", "%v", hours(36)),
  };
  ExpectCases(kCases);
}

TEST(SprintfTest, Errors) {
  const Case kCases[] = {
      QV_CASE("boom", "%v", Error::New("boom")),
      QV_CASE("boom", "%s", Error::New("boom")),
      QV_CASE("\"boom\"", "%q", Error::New("boom")),
      QV_CASE("6869", "%x", Error::New("hi")),
      QV_CASE("      boom|", "%10v|", Error::New("boom")),
      QV_CASE("boom  |", "%-6s|", Error::New("boom")),
      QV_CASE("bo", "%.2s", Error::New("boom")),
  };
  ExpectCases(kCases);
}

TEST(SprintfTest, Sequences) {
  const Case kCases[] = {
      QV_CASE("[1 2 3]", "%v", std::vector<int>{1, 2, 3}),
      QV_CASE("[1 2 3]", "%d", std::vector<int>{1, 2, 3}),
      QV_CASE("[a b ff]", "%x", std::vector<int>{10, 11, 255}),
      QV_CASE("[0xa 0xff]", "%#x", std::vector<int>{10, 255}),
      QV_CASE("[001 002]", "%03d", std::vector<int>{1, 2}),
      QV_CASE("[]", "%v", std::vector<int>{}),
      QV_CASE("[%!s(int=1)]", "%s", std::vector<int>{1}),
      QV_CASE("[%!t(int=1)]", "%t", std::vector<int>{1}),
      QV_CASE("[1 2]", "%v", std::array<int, 2>{1, 2}),
      QV_CASE("[a b]", "%v", std::vector<std::string>{"a", "b"}),
      QV_CASE("[\"a\" \"b c\"]", "%q", std::vector<std::string>{"a", "b c"}),
      QV_CASE("[6162 63]", "%x", std::vector<std::string>{"ab", "c"}),
      QV_CASE("[    a     b]", "%5v", std::vector<std::string>{"a", "b"}),
      QV_CASE("[1.5 1e+06]", "%v", std::vector<double>{1.5, 1000000.0}),
      QV_CASE("[1.2 2.0]", "%.1f", std::vector<double>{1.25, 2}),
      QV_CASE("[1.5µs 2s]", "%v",
              std::vector<nanoseconds>{nanoseconds(1500), nanoseconds(2000000000)}),
      QV_CASE("[1500]", "%d", std::vector<nanoseconds>{nanoseconds(1500)}),
      QV_CASE("[a b]", "%v", std::vector<qv::Error>{Error::New("a"), Error::New("b")}),
      QV_CASE("[\"a\"]", "%q", std::vector<qv::Error>{Error::New("a")}),
      QV_CASE("[true false]", "%v", std::vector<bool>{true, false}),
      QV_CASE("[[1 2] [3]]", "%v", std::vector<std::vector<int>>{{1, 2}, {3}}),
      QV_CASE("[[ff] [10]]", "%x", std::vector<std::vector<int>>{{255}, {16}}),
      QV_CASE("[1 2 255]", "%v", std::vector<std::uint8_t>{1, 2, 255}),
      QV_CASE("[1 2]", "%d", std::vector<std::uint8_t>{1, 2}),
      QV_CASE("0102ff", "%x", std::vector<std::uint8_t>{1, 2, 255}),
      QV_CASE("ABCD", "%X", std::vector<std::uint8_t>{171, 205}),
      QV_CASE("01 02 03", "% x", std::vector<std::uint8_t>{1, 2, 3}),
      QV_CASE("0x01 0x02", "%# x", std::vector<std::uint8_t>{1, 2}),
      QV_CASE("0x0102", "%#x", std::vector<std::uint8_t>{1, 2}),
      QV_CASE("hi", "%s", std::vector<std::uint8_t>{104, 105}),
      QV_CASE("\"hi\\n\"", "%q", std::vector<std::uint8_t>{104, 105, 10}),
      QV_CASE("[h i]", "%c", std::vector<std::uint8_t>{104, 105}),
      QV_CASE("[%!t(uint8=1)]", "%t", std::vector<std::uint8_t>{1}),
      QV_CASE("[10 11]", "%o", std::vector<std::uint8_t>{8, 9}),
      QV_CASE("", "%x", std::vector<std::uint8_t>{}),
      QV_CASE("[]", "%v", std::vector<std::uint8_t>{}),
      QV_CASE("[   1    2]", "%4d", std::vector<std::uint8_t>{1, 2}),
      QV_CASE("01 02", "% 02x", std::vector<std::uint8_t>{1, 2}),
      QV_CASE("01", "%.1x", std::vector<std::uint8_t>{1, 2}),
      QV_CASE("6869", "%x", std::vector<char>{'h', 'i'}),
      QV_CASE("[104 105]", "%v", std::vector<char>{'h', 'i'}),
      QV_CASE("hi", "%s", std::vector<char>{'h', 'i'}),
      QV_CASE("[]int", "%T", std::vector<int>{1}),
      QV_CASE("[]uint8", "%T", std::vector<std::uint8_t>{1}),
      QV_CASE("[2]int", "%T", std::array<int, 2>{1, 2}),
      QV_CASE("[]string", "%T", std::vector<std::string>{}),
      QV_CASE("[][]int", "%T", std::vector<std::vector<int>>{{1}}),
  };
  ExpectCases(kCases);
}

TEST(SprintfTest, Nil) {
  const Case kCases[] = {
      QV_CASE("<nil>", "%v", std::nullopt),
      QV_CASE("%!d(<nil>)", "%d", std::nullopt),
      QV_CASE("%!s(<nil>)", "%s", std::nullopt),
      QV_CASE("     <nil>|", "%10v|", std::nullopt),
      QV_CASE("<nil>     |", "%-10v|", std::nullopt),
      QV_CASE("<nil>", "%T", std::nullopt),
      QV_CASE("%!w(<nil>)", "%w", std::nullopt),
      QV_CASE("x%!(EXTRA <nil>)", "x", std::nullopt),
  };
  ExpectCases(kCases);
}

TEST(SprintfTest, MistakesShowInTheText) {
  const Case kCases[] = {
      QV_CASE("1 %!d(MISSING)", "%d %d", 1),
      QV_CASE("%!z(int=1)", "%z", 1),
      QV_CASE("%!(NOVERB)", "%"),
      QV_CASE("abc%!(NOVERB)", "abc%"),
      QV_CASE("%!(NOVERB)%!(EXTRA int=1)", "%-", 1),
      QV_CASE("x%!(EXTRA int=3)", "x", 3),
      QV_CASE("x%!(EXTRA int=3, string=s)", "x", 3, "s"),
      QV_CASE("%!d(string=abc)", "%d", "abc"),
      QV_CASE("%!t(int=    3)", "%5t", 3),
      QV_CASE("%!t(int=+3)", "%+t", 3),
      QV_CASE("%!t(string=ab)", "%.2t", "abcdef"),
      QV_CASE("%!v(MISSING) %!v(MISSING)", "%v %v"),
      QV_CASE("%!ä(int=1)", "%ä", 1),
      QV_CASE("%!.(int=1)", "%.", 1),
      QV_CASE("%!.(int=    1)", "%5.", 1),
      QV_CASE("%!(NOVERB)%!(EXTRA int=0)", "%017091901790959340919092959340919017929593813360", 0),
      QV_CASE("   42", "%*d", 5, 42),
      QV_CASE("42   |", "%-*d|", 5, 42),
      QV_CASE("42   ", "%*d", -5, 42),
      QV_CASE("3.14", "%.*f", 2, 3.14159),
      QV_CASE("%!(BADWIDTH)42", "%*d", "x", 42),
      QV_CASE("%!(BADPREC)42", "%.*d", "x", 42),
      QV_CASE("%!(BADWIDTH)%!d(MISSING)", "%*d"),
      QV_CASE("%!(BADPREC)42", "%.*d", -1, 42),
      QV_CASE("%", "%%"),
      QV_CASE("%", "%5%"),
      QV_CASE("50%", "%d%%", 50),
      QV_CASE("%!p(int=1)", "%p", 1),
      QV_CASE("%!w(int=1)", "%w", 1),
      QV_CASE("%!!(int=1)", "%!", 1),
      QV_CASE("%!t(time.Duration=1500)", "%t", nanoseconds(1500)),
      QV_CASE("%!x(bool=true)", "%x", true),
      QV_CASE("%!d(float64=2)", "%d", 2.0),
      QV_CASE("%!d(string=abc)", "%.3d", "abcdef"),
  };
  ExpectCases(kCases);
}

// Kinds Go has no literal counterpart for, and the system's own log texts.
TEST(SprintfTest, OtherArgumentKinds) {
  const std::uint8_t raw[] = {0xde, 0xad};
  const std::vector<Peer> peers = {{"a", 1}, {"b", 2}};
  const std::optional<std::string> present = "set";
  const std::array<std::byte, 2> key = {std::byte{0x0f}, std::byte{0xf0}};
  const std::string kfp = "SHA256:ab12";
  const Case kCases[] = {
      QV_CASE("hostkey: keychain login: OSStatus -25300", "hostkey: keychain %s: OSStatus %d",
              "login", -25300),
      QV_CASE("[HOSTKEY] key ed25519 kfp=SHA256:ab12", "[HOSTKEY] key %s kfp=%s", "ed25519", kfp),
      QV_CASE("host:22", "%v", Peer{"host", 22}),
      QV_CASE("host:22", "%s", Peer{"host", 22}),
      QV_CASE("\"host:22\"", "%q", Peer{"host", 22}),
      QV_CASE("683a31", "%x", Peer{"h", 1}),
      QV_CASE("[a:1 b:2]", "%v", peers),
      QV_CASE("%!d(qv::Peer=host:22)", "%d", Peer{"host", 22}),
      QV_CASE("qv::Peer", "%T", Peer{}),
      QV_CASE("[]qv::Peer", "%T", peers),
      QV_CASE("7", "%v", Purpose::kSealing),
      QV_CASE("02", "%02d", Purpose::kSigning),
      QV_CASE("dead", "%x", std::span<const std::uint8_t>(raw)),
      QV_CASE("0ff0", "%x", key),
      QV_CASE("[15 240]", "%v", key),
      QV_CASE("set", "%s", present),
      QV_CASE("<nil>", "%v", std::optional<int>()),
      QV_CASE("[1 <nil>]", "%v", std::vector<std::optional<int>>{1, std::nullopt}),
      QV_CASE("[%!d(<nil>)]", "%d", std::vector<std::optional<int>>{std::nullopt}),
      QV_CASE("<nil>", "%v", static_cast<const char*>(nullptr)),
      QV_CASE("lit", "%s", std::string_view("literal").substr(0, 3)),
      QV_CASE("1.5", "%v", 1.5L),
      QV_CASE("-3", "%v", -3LL),
      QV_CASE("%!d(error=boom)", "%d", Error::New("boom")),
      QV_CASE("%!(EXTRA error=boom)", "", Error::New("boom")),
      QV_CASE("%!(EXTRA time.Duration=1.5s)", "", milliseconds(1500)),
  };
  ExpectCases(kCases);
}

// Go's Sprintf reports %w as a bad verb; here it prints the error's text so
// one format can serve both a log line and an Errorf.
TEST(SprintfTest, WrapVerbPrintsErrorText) {
  EXPECT_EQ(Sprintf("load: %w", Error::New("boom")), "load: boom");
  EXPECT_EQ(Sprintf("%-6w|", Error::New("boom")), "boom  |");
  EXPECT_EQ(Sprintf("%w", 3), "%!w(int=3)");
  EXPECT_EQ(Sprintf("%w", std::vector<Error>{Error::New("a")}), "%!w([]error=[a])");
}

TEST(ErrorfTest, WrappedErrorsAreCauses) {
  const Error a = Error::New("hostkey: no key");
  const Error b = Error::New("keychain locked");
  const Error other = Error::New("hostkey: no key");

  const Error one = Errorf("load: %w", a);
  EXPECT_EQ(one.Text(), "load: hostkey: no key");
  EXPECT_TRUE(Is(one, a));
  EXPECT_FALSE(Is(one, other));

  const Error two = Errorf("%w: %w", a, b);
  EXPECT_EQ(two.Text(), "hostkey: no key: keychain locked");
  EXPECT_TRUE(Is(two, a));
  EXPECT_TRUE(Is(two, b));

  const Error deeper = Errorf("start: %w", Errorf("%w: unknown purpose %q", b, "sign"));
  EXPECT_EQ(deeper.Text(), "start: keychain locked: unknown purpose \"sign\"");
  EXPECT_TRUE(Is(deeper, b));
}

TEST(ErrorfTest, OnlyWrapVerbsMakeCauses) {
  const Error a = Error::New("boom");
  const Error printed = Errorf("load: %v (%s)", a, a);
  EXPECT_EQ(printed.Text(), "load: boom (boom)");
  EXPECT_FALSE(Is(printed, a));
  EXPECT_TRUE(printed.Causes().empty());

  const Error mixed = Errorf("%v then %w", Error::New("first"), a);
  EXPECT_EQ(mixed.Text(), "first then boom");
  ASSERT_EQ(mixed.Causes().size(), 1u);
  EXPECT_TRUE(mixed.Causes()[0].SameAs(a));

  const Error not_error = Errorf("code %w", 7);
  EXPECT_EQ(not_error.Text(), "code %!w(int=7)");
  EXPECT_TRUE(not_error.Causes().empty());

  // Each Errorf without %w is a new identity, as in Go.
  const Error x = Errorf("same");
  const Error y = Errorf("same");
  EXPECT_FALSE(Is(x, y));
}

TEST(QuoteTest, MatchesGoStrconvQuote) {
  const struct {
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\path", R"("C:\\path")"},
      {"it's", R"("it's")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"e\u0301", "\"e\u0301\""},                     // a combining mark is printable
      {"\u00ad", R"("\u00ad")"},                      // soft hyphen: format character
      {"\u2028", R"("\u2028")"},                      // line separator
      {"\u00a0", R"("\u00a0")"},                      // no-break space: only U+0020 is printable
      {"\u3000", R"("\u3000")"},                      // ideographic space
      {"\u200b", R"("\u200b")"},                      // zero width space
      {"\ufeff", R"("\ufeff")"},                      // byte order mark
      {"\ue000", R"("\ue000")"},                      // private use
      {"\u0378", R"("\u0378")"},                      // unassigned
      {"\ufffd", "\"\ufffd\""},                       // the replacement character itself
      {"\U000E0001", R"("\U000e0001")"},              // language tag
      {"\U0010FFFF", R"("\U0010ffff")"},              // noncharacter
      {"\U0001FAE8", "\"\U0001FAE8\""},               // assigned in Unicode 15.0
      {"\xff", R"("\xff")"},                          // never valid in UTF-8
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xe2\x82z", R"("\xe2\x82z")"},                // truncated in the middle
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(FormatDurationTest, MatchesGoDurationString) {
  const struct {
    nanoseconds in;
    std::string_view want;
  } kCases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {milliseconds(1) + nanoseconds(500000), "1.5ms"},
      {milliseconds(999), "999ms"},
      {seconds(15), "15s"},
      {seconds(60), "1m0s"},
      {seconds(61) + milliseconds(1), "1m1.001s"},
      {hours(2) + seconds(184) + milliseconds(500), "2h3m4.5s"},
      {hours(1), "1h0m0s"},
      {nanoseconds(-1), "-1ns"},
      {-seconds(90), "-1m30s"},
      {nanoseconds(kMaxInt64), "2562047h47m16.854775807s"},
      {nanoseconds(kMinInt64), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in.count());
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

TimePoint At(std::int64_t unix_nanos) { return TimePoint(nanoseconds(unix_nanos)); }

TEST(RFC3339Test, FormatsInUTC) {
  const struct {
    std::int64_t unix_nanos;
    std::string_view nano;
    std::string_view seconds;
  } kCases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:00.000000001Z", "1970-01-01T00:00:00Z"},
      {100'000'000, "1970-01-01T00:00:00.1Z", "1970-01-01T00:00:00Z"},
      {123'456'789, "1970-01-01T00:00:00.123456789Z", "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {1'136'214'245'999'999'999, "2006-01-02T15:04:05.999999999Z", "2006-01-02T15:04:05Z"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {-6'795'364'578'871'345'152, "1754-08-30T22:43:41.128654848Z", "1754-08-30T22:43:41Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.unix_nanos);
    EXPECT_EQ(FormatRFC3339Nano(At(c.unix_nanos)), c.nano);
    EXPECT_EQ(FormatRFC3339(At(c.unix_nanos)), c.seconds);
    auto back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, At(c.unix_nanos));
  }
}

TEST(RFC3339Test, ParsesZoneOffsetsAndFractions) {
  const struct {
    std::string_view in;
    std::string_view want;  // FormatRFC3339Nano of the result
  } kCases[] = {
      {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05+05:30", "2006-01-02T09:34:05Z"},
      {"2006-01-02T15:04:05-07:00", "2006-01-02T22:04:05Z"},
      {"2006-01-02T15:04:05-00:00", "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.5Z", "2006-01-02T15:04:05.5Z"},
      {"2006-01-02T15:04:05.000Z", "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.1234567891Z", "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02T00:30:00.25+01:00", "2006-01-01T23:30:00.25Z"},
      {"2004-02-29T00:00:00Z", "2004-02-29T00:00:00Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.want);
  }
}

TEST(RFC3339Test, RejectsWithGoParseErrors) {
  const struct {
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"garbage",
       R"(parsing time "garbage" as "2006-01-02T15:04:05Z07:00": cannot parse "garbage" as "2006")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05Zjunk",
       R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-00-02T15:04:05Z", R"(parsing time "2006-00-02T15:04:05Z": month out of range)"},
      {"2006-02-30T15:04:05Z", R"(parsing time "2006-02-30T15:04:05Z": day out of range)"},
      {"2100-02-29T00:00:00Z", R"(parsing time "2100-02-29T00:00:00Z": day out of range)"},
      {"2006-01-00T15:04:05Z", R"(parsing time "2006-01-00T15:04:05Z": day out of range)"},
      {"2006-01-02T24:04:05Z", R"(parsing time "2006-01-02T24:04:05Z": hour out of range)"},
      {"2006-01-02T15:60:05Z", R"(parsing time "2006-01-02T15:60:05Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02t15:04:05Z",
       R"(parsing time "2006-01-02t15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "t15:04:05Z" as "T")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05z",
       R"(parsing time "2006-01-02T15:04:05z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z",
       R"(parsing time "2006-01-02T15:04:05.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2006-01-02T15:04:05,5Z",
       R"(parsing time "2006-01-02T15:04:05,5Z" as "2006-01-02T15:04:05Z07:00": cannot parse "," as ".")"},
      {"2006-01-02T15:04:05-0700",
       R"(parsing time "2006-01-02T15:04:05-0700" as "2006-01-02T15:04:05Z07:00": cannot parse "-0700" as "Z07:00")"},
      {"2006-01-02T15:04:05+25:00",
       R"(parsing time "2006-01-02T15:04:05+25:00": timezone hour out of range)"},
      {"2006-01-02T15:04:05+05:60",
       R"(parsing time "2006-01-02T15:04:05+05:60": timezone minute out of range)"},
      {"2006/01/02T15:04:05Z",
       R"(parsing time "2006/01/02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "/01/02T15:04:05Z" as "-")"},
      {"2006-1-02T15:04:05Z",
       R"(parsing time "2006-1-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-01-02T5:04:05Z",
       R"(parsing time "2006-01-02T5:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "5:04:05Z" as "15")"},
      {"\"\xc3\xbc\\",
       R"(parsing time "\"\xc3\xbc\\" as "2006-01-02T15:04:05Z07:00": cannot parse "\"\xc3\xbc\\" as "2006")"},
      {"3000-01-01T00:00:00Z", R"(parsing time "3000-01-01T00:00:00Z": year out of range)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.has_value()) << FormatRFC3339Nano(*t);
    EXPECT_EQ(t.error().Text(), c.want);
  }
}

TEST(LogStampTest, FormatsUTC) {
  EXPECT_EQ(FormatLogStampUTC(At(0)), "1970/01/01 00:00:00");
  EXPECT_EQ(FormatLogStampUTC(At(1'136'214'245'999'999'999)), "2006/01/02 15:04:05");
  EXPECT_EQ(FormatLogStampUTC(At(-1)), "1969/12/31 23:59:59");
}

// Sets TZ for one test and puts the old value back.
class LocalZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZoneTest, FollowsTZ) {
  // POSIX zone strings need no zone database: "XST-5:30" is UTC+05:30.
  SetZone("XST-5:30");
  EXPECT_EQ(FormatLogStamp(At(0)), "1970/01/01 05:30:00");
  EXPECT_EQ(FormatLogStamp(At(1'136'214'245'999'999'999)), "2006/01/02 20:34:05");
  SetZone("YST+8");
  EXPECT_EQ(FormatLogStamp(At(0)), "1969/12/31 16:00:00");
  SetZone("UTC0");
  EXPECT_EQ(FormatLogStamp(At(1'136'214'245'000'000'000)), "2006/01/02 15:04:05");
}

}  // namespace
}  // namespace qv
