#include "core/format.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/format_quote.h"

// The printer below follows the structure of Go's fmt package (doPrintf,
// printArg, badVerb, fmtInteger, fmtFloat, pad) closely, because its texts
// must match Go's byte for byte, including the odd corners: flags that carry
// into "%!verb(...)" reports, zero padding of strings, "+Inf".

namespace qv {
namespace {

using format_internal::AppendRune;
using format_internal::Arg;
using format_internal::CanBackquote;
using format_internal::DecodeRune;
using format_internal::IsPrint;
using format_internal::Kind;
using format_internal::kMaxRune;
using format_internal::kRuneError;
using format_internal::QuoteRune;
using format_internal::QuoteWith;
using format_internal::Rune;
using format_internal::RuneCount;

constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";

// ---- strconv float formatting ---------------------------------------------

// A decimal: 0.d × 10^dp, without leading or trailing zeros (Go's
// decimalSlice). Zero has no digits.
struct Decimal {
  std::string d;
  int dp = 0;
};

// Reads libfmt's output for a finite non-negative value ("123.45", "1e+16",
// "1.5e-07") back into digits and a decimal point position.
Decimal ParseDecimal(std::string_view text) {
  Decimal out;
  int exp = 0;
  const std::size_t e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view exp_text = text.substr(e + 1);
    bool negative = false;
    if (!exp_text.empty() && (exp_text[0] == '+' || exp_text[0] == '-')) {
      negative = exp_text[0] == '-';
      exp_text.remove_prefix(1);
    }
    for (char c : exp_text) exp = exp * 10 + (c - '0');
    if (negative) exp = -exp;
  }
  const std::size_t point = mantissa.find('.');
  out.dp = static_cast<int>(point == std::string_view::npos ? mantissa.size() : point) + exp;
  for (char c : mantissa) {
    if (c != '.') out.d += c;
  }
  std::size_t lead = 0;
  while (lead < out.d.size() && out.d[lead] == '0') ++lead;
  out.d.erase(0, lead);
  out.dp -= static_cast<int>(lead);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  if (out.d.empty()) out.dp = 0;
  return out;
}

// Go's strconv fmtE: d.ddddde±dd.
std::string FormatE(const Decimal& d, int prec, char fmt_char) {
  std::string out;
  const int nd = static_cast<int>(d.d.size());
  out += nd != 0 ? d.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    const int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(d.d, static_cast<std::size_t>(i), static_cast<std::size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt_char;
  int exp = nd == 0 ? 0 : d.dp - 1;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

// Go's strconv fmtF: ddd.ddd.
std::string FormatF(const Decimal& d, int prec) {
  std::string out;
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    const int m = std::min(nd, d.dp);
    out.append(d.d, 0, static_cast<std::size_t>(m));
    out.append(static_cast<std::size_t>(d.dp - m), '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      const int j = d.dp + i;
      out += (j >= 0 && j < nd) ? d.d[static_cast<std::size_t>(j)] : '0';
    }
  }
  return out;
}

// Go's strconv.FormatFloat of a finite, non-negative value for the formats
// e, E, f, g and G; prec < 0 asks for the fewest digits that read back as the
// same float32 or float64.
std::string FormatFloatDigits(double v, char fmt_char, int prec, bool float32) {
  const bool shortest = prec < 0;
  if (!shortest && (fmt_char == 'e' || fmt_char == 'E')) {
    std::string out = fmt::format("{:.{}e}", v, prec);
    if (fmt_char == 'E') std::replace(out.begin(), out.end(), 'e', 'E');
    return out;
  }
  if (!shortest && fmt_char == 'f') return fmt::format("{:.{}f}", v, prec);

  Decimal d;
  if (shortest) {
    d = ParseDecimal(float32 ? fmt::format("{}", static_cast<float>(v)) : fmt::format("{}", v));
    const int nd = static_cast<int>(d.d.size());
    switch (fmt_char) {
      case 'e':
      case 'E':
        prec = nd - 1;
        break;
      case 'f':
        prec = std::max(nd - d.dp, 0);
        break;
      default:
        prec = nd;
        break;
    }
  } else {
    if (prec == 0) prec = 1;
    d = ParseDecimal(fmt::format("{:.{}e}", v, prec - 1));
  }
  if (fmt_char == 'e' || fmt_char == 'E') return FormatE(d, prec, fmt_char);
  if (fmt_char == 'f') return FormatF(d, prec);

  // %g: exponent form when the exponent is below -4 or reaches the precision,
  // which for the shortest form is 6 (fmt.Sprint(1e6) is "1e+06").
  const int nd = static_cast<int>(d.d.size());
  int eprec = prec;
  if (eprec > nd && nd >= d.dp) eprec = nd;
  if (shortest) eprec = 6;
  const int exp = d.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > nd) prec = nd;
    return FormatE(d, prec - 1, fmt_char == 'g' ? 'e' : 'E');
  }
  if (prec > d.dp) prec = nd;
  return FormatF(d, std::max(prec - d.dp, 0));
}

// ---- the printer -------------------------------------------------------------

struct Flags {
  bool wid_present = false;
  bool prec_present = false;
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;   // %+v: '+' taken by the verb, not the value
  bool sharp_v = false;  // %#v: '#' taken by the verb
  int wid = 0;
  int prec = 0;
};

bool TooLarge(std::int64_t x) { return x > 1000000 || x < -1000000; }

struct ParsedNum {
  int num = 0;
  bool present = false;
  std::size_t next = 0;
};

// Go's parsenum: a width or precision; a huge one swallows the rest of the
// format, which then reports "%!(NOVERB)".
ParsedNum ParseNum(std::string_view s, std::size_t start, std::size_t end) {
  if (start >= end) return {0, false, end};
  ParsedNum out{0, false, start};
  for (; out.next < end && s[out.next] >= '0' && s[out.next] <= '9'; ++out.next) {
    if (TooLarge(out.num)) return {0, false, end};
    out.num = out.num * 10 + (s[out.next] - '0');
    out.present = true;
  }
  return out;
}

std::string Uint8TypeName() { return "uint8"; }

Arg ByteArg(unsigned char b) {
  Arg a;
  a.kind = Kind::kUint;
  a.type_name = &Uint8TypeName;
  a.u = b;
  return a;
}

bool IsStringVerb(char32_t verb) {
  return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
}

class Printer {
 public:
  Printer(std::span<const Arg> args, std::vector<Error>* wrapped)
      : args_(args), wrapped_(wrapped) {}

  std::string Run(std::string_view format) {
    DoPrintf(format);
    return std::move(buf_);
  }

 private:
  bool ZeroPad() const { return f_.zero && !f_.minus; }

  void WritePadding(int n) {
    if (n <= 0) return;
    buf_.append(static_cast<std::size_t>(n), ZeroPad() ? '0' : ' ');
  }

  void Pad(std::string_view s) {
    if (!f_.wid_present || f_.wid == 0) {
      buf_ += s;
      return;
    }
    const int width = f_.wid - RuneCount(s);
    if (!f_.minus) {
      WritePadding(width);
      buf_ += s;
    } else {
      buf_ += s;
      WritePadding(width);
    }
  }

  // Pads with the zero flag off: numbers put their own zeros in front.
  void PadNoZero(std::string_view s) {
    const bool zero = f_.zero;
    f_.zero = false;
    Pad(s);
    f_.zero = zero;
  }

  std::string_view Truncate(std::string_view s) const {
    if (!f_.prec_present) return s;
    int n = f_.prec;
    for (std::size_t i = 0; i < s.size(); i += DecodeRune(s.substr(i)).width) {
      if (--n < 0) return s.substr(0, i);
    }
    return s;
  }

  void FmtBoolean(bool v) { Pad(v ? "true" : "false"); }

  void FmtInteger(std::uint64_t u, unsigned base, bool is_signed, char32_t verb, bool upper) {
    const char* digits = upper ? kUpperHex : kLowerHex;
    const bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
    if (negative) u = 0 - u;

    // Two ways to ask for leading zeros, %.3d and %03d; with both the zero
    // flag gives way and the padding is spaces.
    int prec = 0;
    if (f_.prec_present) {
      prec = f_.prec;
      if (prec == 0 && u == 0) {  // "%.0d" of 0 prints only padding
        const bool zero = f_.zero;
        f_.zero = false;
        WritePadding(f_.wid);
        f_.zero = zero;
        return;
      }
    } else if (ZeroPad() && f_.wid_present) {
      prec = f_.wid;
      if (negative || f_.plus || f_.space) --prec;  // room for the sign
    }

    std::string rev;  // built right to left
    while (u >= base) {
      rev += digits[u % base];
      u /= base;
    }
    rev += digits[u];
    while (static_cast<int>(rev.size()) < prec) rev += '0';
    if (f_.sharp) {
      if (base == 2) {
        rev += "b0";
      } else if (base == 8 && rev.back() != '0') {
        rev += '0';
      } else if (base == 16) {
        rev += digits[16];
        rev += '0';
      }
    }
    if (verb == 'O') rev += "o0";
    if (negative) {
      rev += '-';
    } else if (f_.plus) {
      rev += '+';
    } else if (f_.space) {
      rev += ' ';
    }
    std::reverse(rev.begin(), rev.end());
    PadNoZero(rev);
  }

  void FmtUnicode(std::uint64_t u) {
    int prec = 4;
    if (f_.prec_present && f_.prec > 4) prec = f_.prec;
    std::string tail;
    if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
      tail = " '";
      AppendRune(tail, static_cast<char32_t>(u));
      tail += '\'';
    }
    std::string hex;
    do {
      hex += kUpperHex[u & 0xF];
      u >>= 4;
    } while (u != 0);
    while (static_cast<int>(hex.size()) < prec) hex += '0';
    std::reverse(hex.begin(), hex.end());
    PadNoZero("U+" + hex + tail);
  }

  void FmtC(std::uint64_t c) {
    std::string s;
    AppendRune(s, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
    Pad(s);
  }

  void FmtQc(std::uint64_t c) {
    Pad(QuoteRune(c > kMaxRune ? kRuneError : static_cast<char32_t>(c), f_.plus));
  }

  void FmtS(std::string_view s) { Pad(Truncate(s)); }

  void FmtSbx(std::string_view s, bool upper) {
    const char* digits = upper ? kUpperHex : kLowerHex;
    int length = static_cast<int>(s.size());
    if (f_.prec_present && f_.prec < length) length = f_.prec;
    int width = 2 * length;
    if (width > 0) {
      if (f_.space) {
        if (f_.sharp) width *= 2;  // each byte gets its own 0x
        width += length - 1;
      } else if (f_.sharp) {
        width += 2;
      }
    } else {
      if (f_.wid_present) WritePadding(f_.wid);
      return;
    }
    if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
    if (f_.sharp) {
      buf_ += '0';
      buf_ += digits[16];
    }
    for (int i = 0; i < length; ++i) {
      if (f_.space && i > 0) {
        buf_ += ' ';
        if (f_.sharp) {
          buf_ += '0';
          buf_ += digits[16];
        }
      }
      const auto c = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
      buf_ += digits[c >> 4];
      buf_ += digits[c & 0xF];
    }
    if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
  }

  void FmtQ(std::string_view s) {
    s = Truncate(s);
    if (f_.sharp && CanBackquote(s)) {
      Pad("`" + std::string(s) + "`");
      return;
    }
    Pad(QuoteWith(s, '"', f_.plus));
  }

  void FmtFloat(double v, bool float32, char fmt_char, int prec) {
    if (f_.prec_present) prec = f_.prec;
    std::string num;  // always starts with a sign, dropped below if unasked
    if (std::isnan(v)) {
      num = "+NaN";
    } else if (std::isinf(v)) {
      num = v > 0 ? "+Inf" : "-Inf";
    } else {
      num = std::signbit(v) ? "-" : "+";
      num += FormatFloatDigits(std::fabs(v), fmt_char, prec, float32);
    }
    if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
    if (num[1] == 'I' || num[1] == 'N') {
      // Infinities and NaN are no numbers to pad with zeros.
      if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
      PadNoZero(num);
      return;
    }
    if (f_.sharp) {
      // '#' keeps the decimal point and, for %g, the trailing zeros.
      int digits = 0;
      if (fmt_char == 'g' || fmt_char == 'G') digits = prec == -1 ? 6 : prec;
      std::string tail;
      bool has_point = false;
      bool saw_nonzero = false;
      for (std::size_t i = 1; i < num.size(); ++i) {
        const char c = num[i];
        if (c == '.') {
          has_point = true;
        } else if (c == 'e' || c == 'E') {
          tail = num.substr(i);
          num.resize(i);
          break;
        } else {
          if (c != '0') saw_nonzero = true;
          if (saw_nonzero) --digits;
        }
      }
      if (!has_point) {
        if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 counts once
        num += '.';
      }
      for (; digits > 0; --digits) num += '0';
      num += tail;
    }
    if (f_.plus || num[0] != '+') {
      // Zero padding goes between the sign and the digits.
      if (ZeroPad() && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
        buf_ += num[0];
        WritePadding(f_.wid - static_cast<int>(num.size()));
        buf_.append(num, 1);
        return;
      }
      Pad(num);
      return;
    }
    Pad(std::string_view(num).substr(1));
  }

  // Go's badVerb: "%!verb(type=value)". The flags stay in force for the
  // value, as in Go; a duration shows its nanoseconds, as Go skips String
  // methods here.
  void BadVerb(char32_t verb, const Arg& a) {
    erroring_ = true;
    buf_ += "%!";
    AppendRune(buf_, verb);
    buf_ += '(';
    if (a.kind == Kind::kNil) {
      buf_ += "<nil>";
    } else {
      buf_ += a.type_name();
      buf_ += '=';
      PrintArg(a, 'v', 0);
    }
    buf_ += ')';
    erroring_ = false;
  }

  void PrintInteger(const Arg& a, bool is_signed, char32_t verb) {
    switch (verb) {
      case 'v':
      case 'd':
        FmtInteger(a.u, 10, is_signed, verb, false);
        break;
      case 'b':
        FmtInteger(a.u, 2, is_signed, verb, false);
        break;
      case 'o':
      case 'O':
        FmtInteger(a.u, 8, is_signed, verb, false);
        break;
      case 'x':
        FmtInteger(a.u, 16, is_signed, verb, false);
        break;
      case 'X':
        FmtInteger(a.u, 16, is_signed, verb, true);
        break;
      case 'c':
        FmtC(a.u);
        break;
      case 'q':
        FmtQc(a.u);
        break;
      case 'U':
        FmtUnicode(a.u);
        break;
      default:
        BadVerb(verb, a);
    }
  }

  void PrintFloat(const Arg& a, char32_t verb) {
    switch (verb) {
      case 'v':
        FmtFloat(a.f, a.float32, 'g', -1);
        break;
      case 'g':
      case 'G':
        FmtFloat(a.f, a.float32, static_cast<char>(verb), -1);
        break;
      case 'e':
      case 'E':
      case 'f':
        FmtFloat(a.f, a.float32, static_cast<char>(verb), 6);
        break;
      case 'F':
        FmtFloat(a.f, a.float32, 'f', 6);
        break;
      default:
        BadVerb(verb, a);
    }
  }

  void PrintString(std::string_view s, char32_t verb, const Arg& a) {
    switch (verb) {
      case 'v':
      case 's':
        FmtS(s);
        break;
      case 'x':
        FmtSbx(s, false);
        break;
      case 'X':
        FmtSbx(s, true);
        break;
      case 'q':
        FmtQ(s);
        break;
      default:
        BadVerb(verb, a);
    }
  }

  void PrintBytes(const Arg& a, char32_t verb, int depth) {
    const std::string_view bytes(a.bytes.data, a.bytes.size);
    switch (verb) {
      case 'v':
      case 'd':
        buf_ += '[';
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          if (i > 0) buf_ += ' ';
          FmtInteger(static_cast<unsigned char>(bytes[i]), 10, false, verb, false);
        }
        buf_ += ']';
        break;
      case 's':
        FmtS(bytes);
        break;
      case 'x':
        FmtSbx(bytes, false);
        break;
      case 'X':
        FmtSbx(bytes, true);
        break;
      case 'q':
        FmtQ(bytes);
        break;
      default:
        buf_ += '[';
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          if (i > 0) buf_ += ' ';
          PrintArg(ByteArg(static_cast<unsigned char>(bytes[i])), verb, depth + 1);
        }
        buf_ += ']';
    }
  }

  void PrintArg(const Arg& a, char32_t verb, int depth) {
    if (verb == 'w') {
      if (a.kind != Kind::kError) {
        BadVerb(verb, a);
        return;
      }
      verb = 'v';
    }
    switch (a.kind) {
      case Kind::kNil:
        if (verb != 'v') {
          BadVerb(verb, a);
        } else if (depth == 0) {
          Pad("<nil>");
        } else {
          buf_ += "<nil>";
        }
        return;
      case Kind::kBool:
        if (verb == 't' || verb == 'v') {
          FmtBoolean(a.b);
        } else {
          BadVerb(verb, a);
        }
        return;
      case Kind::kInt:
        PrintInteger(a, true, verb);
        return;
      case Kind::kUint:
        PrintInteger(a, false, verb);
        return;
      case Kind::kFloat:
        PrintFloat(a, verb);
        return;
      case Kind::kString:
        PrintString(std::string_view(a.bytes.data, a.bytes.size), verb, a);
        return;
      case Kind::kBytes:
        PrintBytes(a, verb, depth);
        return;
      case Kind::kError:
        if (IsStringVerb(verb)) {
          PrintString(a.err->Text(), verb, a);
        } else {
          BadVerb(verb, a);
        }
        return;
      case Kind::kText:
        if (IsStringVerb(verb)) {
          PrintString(a.text.text(a.text.value), verb, a);
        } else {
          BadVerb(verb, a);
        }
        return;
      case Kind::kDuration:
        if (!erroring_ && IsStringVerb(verb)) {
          PrintString(FormatDuration(std::chrono::nanoseconds(static_cast<std::int64_t>(a.u))),
                      verb, a);
        } else {
          PrintInteger(a, true, verb);
        }
        return;
      case Kind::kList:
        buf_ += '[';
        for (std::size_t i = 0; i < a.list.size; ++i) {
          if (i > 0) buf_ += ' ';
          PrintArg(a.list.at(a.list.list, i), verb, depth + 1);
        }
        buf_ += ']';
        return;
    }
  }

  // Go's intFromArg, for '*' widths and precisions.
  bool IntFromArg(std::size_t& arg_num, int& out) {
    out = 0;
    if (arg_num >= args_.size()) return false;
    const Arg& a = args_[arg_num++];
    std::int64_t v = 0;
    bool is_int = false;
    if (a.kind == Kind::kInt || a.kind == Kind::kDuration) {
      v = static_cast<std::int64_t>(a.u);
      is_int = true;
    } else if (a.kind == Kind::kUint && a.u <= static_cast<std::uint64_t>(INT64_MAX)) {
      v = static_cast<std::int64_t>(a.u);
      is_int = true;
    }
    if (!is_int || TooLarge(v)) return false;
    out = static_cast<int>(v);
    return true;
  }

  void DoPrintf(std::string_view format) {
    const std::size_t end = format.size();
    std::size_t arg_num = 0;
    for (std::size_t i = 0; i < end;) {
      const std::size_t lasti = i;
      while (i < end && format[i] != '%') ++i;
      if (i > lasti) buf_ += format.substr(lasti, i - lasti);
      if (i >= end) break;
      ++i;  // the '%'

      f_ = Flags{};
      for (bool flags = true; flags && i < end;) {
        switch (format[i]) {
          case '#':
            f_.sharp = true;
            break;
          case '0':
            f_.zero = true;
            break;
          case '+':
            f_.plus = true;
            break;
          case '-':
            f_.minus = true;
            break;
          case ' ':
            f_.space = true;
            break;
          default:
            flags = false;
            continue;
        }
        ++i;
      }

      if (i < end && format[i] == '*') {
        ++i;
        f_.wid_present = IntFromArg(arg_num, f_.wid);
        if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
        if (f_.wid < 0) {  // a negative width pads on the right
          f_.wid = -f_.wid;
          f_.minus = true;
          f_.zero = false;
        }
      } else {
        const ParsedNum wid = ParseNum(format, i, end);
        f_.wid = wid.num;
        f_.wid_present = wid.present;
        i = wid.next;
      }

      if (i + 1 < end && format[i] == '.') {
        ++i;
        if (format[i] == '*') {
          ++i;
          f_.prec_present = IntFromArg(arg_num, f_.prec);
          if (f_.prec < 0) {
            f_.prec = 0;
            f_.prec_present = false;
          }
          if (!f_.prec_present) buf_ += "%!(BADPREC)";
        } else {
          const ParsedNum prec = ParseNum(format, i, end);
          f_.prec = prec.num;
          f_.prec_present = true;  // "%.d" is precision 0
          i = prec.next;
        }
      }

      if (i >= end) {
        buf_ += "%!(NOVERB)";
        break;
      }
      const Rune verb = DecodeRune(format.substr(i));
      i += verb.width;

      if (verb.r == '%') {  // takes no argument and ignores width and flags
        buf_ += '%';
        continue;
      }
      if (arg_num >= args_.size()) {
        buf_ += "%!";
        AppendRune(buf_, verb.r);
        buf_ += "(MISSING)";
        continue;
      }
      const Arg& a = args_[arg_num++];
      if (verb.r == 'v' || verb.r == 'w') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      if (verb.r == 'w' && wrapped_ != nullptr && a.kind == Kind::kError) {
        wrapped_->push_back(*a.err);
      }
      if (verb.r == 'T') {
        FmtS(a.kind == Kind::kNil ? std::string("<nil>") : a.type_name());
      } else if (verb.r == 'p') {
        BadVerb(verb.r, a);
      } else {
        PrintArg(a, verb.r, 0);
      }
    }

    if (arg_num < args_.size()) {
      f_ = Flags{};
      buf_ += "%!(EXTRA ";
      for (std::size_t k = arg_num; k < args_.size(); ++k) {
        if (k > arg_num) buf_ += ", ";
        const Arg& a = args_[k];
        if (a.kind == Kind::kNil) {
          buf_ += "<nil>";
        } else {
          buf_ += a.type_name();
          buf_ += '=';
          PrintArg(a, 'v', 0);
        }
      }
      buf_ += ')';
    }
  }

  std::span<const Arg> args_;
  std::vector<Error>* wrapped_;
  std::string buf_;
  Flags f_;
  bool erroring_ = false;  // inside a "%!verb(...)" report
};

}  // namespace

namespace format_internal {

std::string SprintfImpl(std::string_view format, std::span<const Arg> args) {
  return Printer(args, nullptr).Run(format);
}

Error ErrorfImpl(std::string_view format, std::span<const Arg> args) {
  std::vector<Error> wrapped;
  std::string text = Printer(args, &wrapped).Run(format);
  if (wrapped.empty()) return Error::New(std::move(text));
  return Error::Wrap(std::move(text), std::move(wrapped));
}

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace format_internal

}  // namespace qv
