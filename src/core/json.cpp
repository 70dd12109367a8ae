#include "core/json.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "core/codec.h"

namespace qv::json {
namespace {

using Type = Value::value_t;

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0 when none
// does. Go's utf8.DecodeRune rejects exactly these and then consumes a single
// byte, so each bad byte becomes one replacement character.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t follow = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    follow = 1;
  } else if (c == 0xE0) {
    follow = 2;
    lo = 0xA0;  // no overlong forms
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    follow = 2;
  } else if (c == 0xED) {
    follow = 2;
    hi = 0x9F;  // no surrogates
  } else if (c == 0xF0) {
    follow = 3;
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    follow = 3;
  } else if (c == 0xF4) {
    follow = 3;
    hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() - i - 1 < follow) return 0;
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  if (c1 < lo || c1 > hi) return 0;
  for (std::size_t k = 2; k <= follow; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return follow + 1;
}

// Printable ASCII that goes out as it is; long strings (base64 payloads) are
// mostly runs of it, skipped a byte per lookup.
constexpr auto kPlainAscii = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b)
    t[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  return t;
}();

// Go's encodeState.string with HTML escaping on.
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  auto flush = [&](std::size_t i) { out.append(s, start, i - start); };
  for (std::size_t i = 0; i < s.size();) {
    while (i < s.size() && kPlainAscii[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
          break;
      }
      start = ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(s[i + 2]) & 0xF];
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

// Go's floatEncoder for float64: strconv's shortest digits, in 'f' form for
// 1e-6 <= |f| < 1e21 and 'e' form outside, with "e-07" cleaned to "e-7".
// The 'f' form is laid out from the shortest digits by hand because
// std::to_chars in fixed form prints large integers exactly
// (123456789012345683968) where Go pads the shortest digits with zeros
// (123456789012345680000).
void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const double abs = std::fabs(f);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    out += sci;
    const std::size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      out.pop_back();
    }
    return;
  }
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // The value is 0.<digits> * 10^point.
  const long point = exponent + 1L;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

std::string NumberText(const Value& v) {
  switch (v.type()) {
    case Type::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Type::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Type::number_float: {
      std::string out;
      AppendFloat(out, v.get<double>());
      return out;
    }
    default:
      return {};
  }
}

void AppendScalar(std::string& out, const Value& v) {
  switch (v.type()) {
    case Type::null:
    case Type::discarded:
      out += "null";
      break;
    case Type::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Type::string:
      AppendQuoted(out, v.get_ref<const Value::string_t&>());
      break;
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
      out += NumberText(v);
      break;
    case Type::binary: {
      const auto& bytes = v.get_binary();
      out += '"';
      out += Base64StdEncode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
      out += '"';
      break;
    }
    case Type::object:
    case Type::array:
      assert(false && "containers are written by Write");
      break;
  }
}

void PutString(Value& obj, std::string_view key, std::string value) {
  assert(obj.is_object() || obj.is_null());
  if (!obj.is_object() && !obj.is_null()) return;
  obj[std::string(key)] = std::move(value);
}

// Skips strings so that brackets inside them do not count. Exact for every
// text the parser accepts, which is all that matters: the parser itself is
// iterative, only what is done with the tree afterwards may recurse.
bool DeeperThan(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// nlohmann's what() is "[json.exception.parse_error.101] parse error at ...;
// last read: '<token>'". The bracketed id is noise for a reader, and the last
// token can be a long piece of the input, which may hold secrets and must not
// reach a log.
std::string ParseErrorText(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const std::size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  const std::size_t last = what.find("; last read:");
  if (last != std::string_view::npos) what = what.substr(0, last);
  return "json: " + std::string(what);
}

const char* KindName(const Value& v) {
  switch (v.type()) {
    case Type::string:
    case Type::binary:
      return "string";
    case Type::boolean:
      return "bool";
    case Type::array:
      return "array";
    case Type::object:
      return "object";
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
      return "number";
    default:
      return "null";
  }
}

bool IsNumericType(std::string_view type) {
  return type == "uint64" || type == "int64" || type == "uint32" || type == "int" ||
         type == "float64";
}

}  // namespace

void AppendString(std::string& out, std::string_view s) { AppendQuoted(out, s); }

std::string Write(const Value& root) {
  std::string out;
  // An explicit stack instead of recursion: trees from Parse may be nested
  // kMaxDepth deep, which would be a lot of stack on a worker thread.
  struct Frame {
    const Value* node;
    std::size_t next;
  };
  std::vector<Frame> stack;
  auto open = [&](const Value& v) {
    if (v.is_object()) {
      if (v.empty()) {
        out += "{}";
      } else {
        out += '{';
        stack.push_back({&v, 0});
      }
    } else if (v.is_array()) {
      if (v.empty()) {
        out += "[]";
      } else {
        out += '[';
        stack.push_back({&v, 0});
      }
    } else {
      AppendScalar(out, v);
    }
  };
  open(root);
  while (!stack.empty()) {
    const Value& node = *stack.back().node;
    const std::size_t index = stack.back().next++;
    if (node.is_object()) {
      const auto& members = node.get_ref<const Value::object_t&>();
      if (index == members.size()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (index > 0) out += ',';
      const auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(index));
      AppendQuoted(out, member.first);
      out += ':';
      open(member.second);  // may grow the stack; no frame reference is held
    } else {
      const auto& elements = node.get_ref<const Value::array_t&>();
      if (index == elements.size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (index > 0) out += ',';
      open(elements[index]);
    }
  }
  return out;
}

void PutIfNotEmpty(Value& obj, std::string_view key, std::string_view value) {
  if (!value.empty()) PutString(obj, key, std::string(value));
}

void PutIfTrue(Value& obj, std::string_view key, bool value) {
  assert(obj.is_object() || obj.is_null());
  if (value && (obj.is_object() || obj.is_null())) obj[std::string(key)] = true;
}

void PutI64IfNotZero(Value& obj, std::string_view key, std::int64_t value) {
  assert(obj.is_object() || obj.is_null());
  if (value != 0 && (obj.is_object() || obj.is_null())) obj[std::string(key)] = value;
}

void PutU64IfNotZero(Value& obj, std::string_view key, std::uint64_t value) {
  assert(obj.is_object() || obj.is_null());
  if (value != 0 && (obj.is_object() || obj.is_null())) obj[std::string(key)] = value;
}

void PutIfNotZero(Value& obj, std::string_view key, double value) {
  assert(obj.is_object() || obj.is_null());
  // -0.0 == 0 as in Go's isEmptyValue, so negative zero is omitted too.
  if (value != 0 && (obj.is_object() || obj.is_null())) obj[std::string(key)] = value;
}

void PutBytes(Value& obj, std::string_view key, std::string_view bytes) {
  PutString(obj, key, Base64StdEncode(bytes));
}

void PutBytesIfNotEmpty(Value& obj, std::string_view key, std::string_view bytes) {
  if (!bytes.empty()) PutBytes(obj, key, bytes);
}

const Error& ErrTooLarge() {
  static const Error err = Error::New("json: input too large");
  return err;
}

const Error& ErrTooDeep() {
  static const Error err = Error::New("json: exceeded max depth");
  return err;
}

Result<Value> Parse(std::string_view text, std::size_t max_bytes) {
  if (max_bytes > 0 && text.size() > max_bytes) return Fail(ErrTooLarge());
  // nlohmann skips a byte order mark; Go refuses it.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Fail(Error::New("json: invalid character 'ï' looking for beginning of value"));
  }
  if (DeeperThan(text, kMaxDepth)) return Fail(ErrTooDeep());
  try {
    return Value::parse(text.begin(), text.end(), /*cb=*/nullptr, /*allow_exceptions=*/true,
                        /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return Fail(Error::New(ParseErrorText(e.what())));
  }
}

ObjectReader::ObjectReader(const Value& v) {
  if (v.is_object()) {
    obj_ = &v;
  } else if (!v.is_null()) {
    Fail(Error::New(std::string("json: cannot unmarshal ") + KindName(v) + " into object"));
  }
}

const Value* ObjectReader::Find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  for (const auto& [name, value] : obj_->get_ref<const Value::object_t&>()) {
    if (name == key) return value.is_null() ? nullptr : &value;
  }
  return nullptr;
}

void ObjectReader::Fail(Error err) {
  if (!error_) error_ = std::move(err);
}

// Go's UnmarshalTypeError: a number carries its text only when the field is
// numeric and the number does not fit it.
void ObjectReader::Fail(std::string_view key, const Value& got, std::string_view type) {
  if (error_) return;
  std::string value = KindName(got);
  if (got.is_number() && IsNumericType(type)) value += " " + NumberText(got);
  Fail(Error::New("json: cannot unmarshal " + value + " into field " + std::string(key) +
                  " of type " + std::string(type)));
}

std::optional<std::string> ObjectReader::String(std::string_view key) {
  const Value* v = Find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) {
    Fail(key, *v, "string");
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<bool> ObjectReader::Bool(std::string_view key) {
  const Value* v = Find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) {
    Fail(key, *v, "bool");
    return std::nullopt;
  }
  return v->get<bool>();
}

namespace {

// nlohmann keeps an integer literal as int64 when it is negative, as uint64
// otherwise, and as a double when it has a fraction or an exponent or does
// not fit 64 bits. Go parses integer fields with ParseInt/ParseUint, which
// refuse all three of the double cases, so a double never becomes an integer.
std::optional<std::uint64_t> AsUnsigned(const Value& v, std::uint64_t max) {
  if (v.type() == Type::number_unsigned) {
    const auto u = v.get<std::uint64_t>();
    if (u <= max) return u;
  } else if (v.type() == Type::number_integer) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0 && static_cast<std::uint64_t>(i) <= max) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::int64_t> AsSigned(const Value& v, std::int64_t min, std::int64_t max) {
  if (v.type() == Type::number_integer) {
    const auto i = v.get<std::int64_t>();
    if (i >= min && i <= max) return i;
  } else if (v.type() == Type::number_unsigned) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> ObjectReader::U64(std::string_view key) {
  const Value* v = Find(key);
  if (v == nullptr) return std::nullopt;
  auto got = AsUnsigned(*v, std::numeric_limits<std::uint64_t>::max());
  if (!got) Fail(key, *v, "uint64");
  return got;
}

std::optional<std::uint32_t> ObjectReader::U32(std::string_view key) {
  const Value* v = Find(key);
  if (v == nullptr) return std::nullopt;
  auto got = AsUnsigned(*v, std::numeric_limits<std::uint32_t>::max());
  if (!got) {
    Fail(key, *v, "uint32");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*got);
}

std::optional<std::int64_t> ObjectReader::I64(std::string_view key) {
  const Value* v = Find(key);
  if (v == nullptr) return std::nullopt;
  auto got = AsSigned(*v, std::numeric_limits<std::int64_t>::min(),
                      std::numeric_limits<std::int64_t>::max());
  if (!got) Fail(key, *v, "int64");
  return got;
}

std::optional<int> ObjectReader::Int(std::string_view key) {
  const Value* v = Find(key);
  if (v == nullptr) return std::nullopt;
  auto got = AsSigned(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  if (!got) {
    Fail(key, *v, "int");
    return std::nullopt;
  }
  return static_cast<int>(*got);
}

std::optional<double> ObjectReader::Double(std::string_view key) {
  const Value* v = Find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_number()) {
    Fail(key, *v, "float64");
    return std::nullopt;
  }
  return v->get<double>();
}

std::optional<std::string> ObjectReader::Bytes(std::string_view key) {
  const Value* v = Find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) {
    Fail(key, *v, "[]uint8");
    return std::nullopt;
  }
  auto got = Base64StdDecode(v->get_ref<const Value::string_t&>());
  if (!got) {
    Fail(got.error());
    return std::nullopt;
  }
  return std::move(*got);
}

std::optional<std::vector<std::string>> ObjectReader::Strings(std::string_view key) {
  const Value* v = Find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_array()) {
    Fail(key, *v, "[]string");
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const Value& element : *v) {
    if (element.is_null()) {
      out.emplace_back();
    } else if (element.is_string()) {
      out.push_back(element.get<std::string>());
    } else {
      Fail(key, element, "string");
      return std::nullopt;
    }
  }
  return out;
}

const Value* ObjectReader::Raw(std::string_view key) { return Find(key); }

}  // namespace qv::json
