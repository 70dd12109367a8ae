// JSON on the wire, with the rules of Go's encoding/json that peers expect.
//
// Messages are built as nlohmann::ordered_json trees, whose objects keep keys
// in insertion order (the order a message declares them), and written with
// Write, never with dump(). Incoming text goes through Parse and is read field
// by field with ObjectReader. Only json_fwd.hpp is included here; a file that
// builds trees includes <nlohmann/json.hpp> itself.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace qv::json {

using Value = nlohmann::ordered_json;

// ---- Writing ----------------------------------------------------------------

// Compact text as Go's json.Marshal writes it:
// - keys in stored order, strings and keys escaped as Go does: '"', '\\',
//   \b \f \n \r \t, other controls as \u00XX, '<' '>' '&' as \u003c \u003e
//   \u0026, U+2028 and U+2029 as \u2028 \u2029, each invalid UTF-8 byte as
//   \ufffd;
// - integers exactly from their 64-bit value; floats with the shortest digits
//   that read back to the same double, in plain notation for 1e-6 <= |x| <
//   1e21 and exponent notation ("1e-7", "1e+21") outside it;
// - binary values (Value::binary) as standard base64 with padding, like a Go
//   []byte.
// Never throws. Go refuses to encode NaN and infinities; they are written as
// null here, so callers must keep them out of messages.
std::string Write(const Value& v);
// Appends `s` to `out` as Write writes a string: quoted and escaped. For
// text laid out by hand around large strings, without copying them into a
// tree first.
void AppendString(std::string& out, std::string_view s);

// Helpers for Go's omitempty: each puts `key` into the object `obj` only when
// the value is not the zero value of its type. `obj` must be an object or
// null (null becomes an object).
void PutIfNotEmpty(Value& obj, std::string_view key, std::string_view value);
void PutIfTrue(Value& obj, std::string_view key, bool value);
void PutI64IfNotZero(Value& obj, std::string_view key, std::int64_t value);
void PutU64IfNotZero(Value& obj, std::string_view key, std::uint64_t value);
void PutIfNotZero(Value& obj, std::string_view key, double value);
// A bool would otherwise convert to double silently; use PutIfTrue.
void PutIfNotZero(Value& obj, std::string_view key, bool value) = delete;
template <std::integral T>
requires(!std::same_as<T, bool>) void PutIfNotZero(Value& obj, std::string_view key, T value) {
  if constexpr (std::is_signed_v<T>) {
    PutI64IfNotZero(obj, key, value);
  } else {
    PutU64IfNotZero(obj, key, value);
  }
}

// A byte string (Go []byte) as standard base64 with padding; "" when empty.
void PutBytes(Value& obj, std::string_view key, std::string_view bytes);
// The same, omitted when empty (omitempty on a []byte).
void PutBytesIfNotEmpty(Value& obj, std::string_view key, std::string_view bytes);

// Lists. A Go slice is nil or not, and a nil slice is written as null; model
// "nil" as an absent optional. `convert` turns one element into a Value (by
// default the element's own conversion). The J parameter only defers the use
// of the complete Value type to the caller, who has included json.hpp.
template <class J = Value, class T, class Convert>
J ListOrNull(const std::optional<std::vector<T>>& list, Convert convert) {
  if (!list) return J(nullptr);
  J out = J::array();
  for (const T& element : *list) out.push_back(convert(element));
  return out;
}
template <class J = Value, class T>
J ListOrNull(const std::optional<std::vector<T>>& list) {
  return ListOrNull<J>(list, [](const T& element) { return J(element); });
}
// For lists that Go code leaves nil when nothing was added: null when empty.
template <class J = Value, class T, class Convert>
J ListNullIfEmpty(const std::vector<T>& list, Convert convert) {
  if (list.empty()) return J(nullptr);
  J out = J::array();
  for (const T& element : list) out.push_back(convert(element));
  return out;
}
template <class J = Value, class T>
J ListNullIfEmpty(const std::vector<T>& list) {
  return ListNullIfEmpty<J>(list, [](const T& element) { return J(element); });
}
// omitempty on a slice: the key is left out when the list is absent or empty.
template <class J = Value, class T, class Convert>
void PutListIfNotEmpty(J& obj, std::string_view key, const std::vector<T>& list, Convert convert) {
  if (list.empty()) return;
  obj[std::string(key)] = ListNullIfEmpty<J>(list, convert);
}
template <class J = Value, class T>
void PutListIfNotEmpty(J& obj, std::string_view key, const std::vector<T>& list) {
  PutListIfNotEmpty<J>(obj, key, list, [](const T& element) { return J(element); });
}

// ---- Reading ----------------------------------------------------------------

// Go's limit on nesting of arrays and objects.
inline constexpr std::size_t kMaxDepth = 10000;

// "json: input too large": the text was longer than the caller's cap.
const Error& ErrTooLarge();
// "json: exceeded max depth": more than kMaxDepth nested arrays and objects.
const Error& ErrTooDeep();

// One JSON value, the whole of `text` (surrounding whitespace allowed). A
// `max_bytes` above 0 caps the text's length, checked before any parsing.
// Refuses trailing data, a byte order mark, comments, invalid UTF-8 and
// escaped lone surrogates in strings (Go would read the last two as U+FFFD),
// and numbers beyond the double range. Every error's text begins "json: ".
Result<Value> Parse(std::string_view text, std::size_t max_bytes = 0);

// Reads the fields of one JSON object the way Go's decoder fills a struct:
// unknown keys are ignored, a missing key or null reads as absent, and types
// are exact (a string is not a number, a bool is not a number, 1.5 or 1e3 or
// -1 is not a u64, a value beyond the field's range is an error). A failed
// field reads as absent and records an error; the first error sticks, the
// way Go's Unmarshal reports its first type error after reading everything.
//
// Keys match exactly. Go falls back to a case-insensitive match when no key
// matches exactly; we deliberately do not, so that "Count" is not "count".
//
// Reading null as the object (Go's Unmarshal of "null" into a struct) is not
// an error: every field is absent. The reader keeps a pointer to `v`, which
// must outlive it.
class ObjectReader {
 public:
  explicit ObjectReader(const Value& v);
  explicit ObjectReader(Value&&) = delete;  // would dangle

  std::optional<std::string> String(std::string_view key);
  std::optional<bool> Bool(std::string_view key);
  std::optional<std::uint64_t> U64(std::string_view key);
  std::optional<std::int64_t> I64(std::string_view key);
  std::optional<std::uint32_t> U32(std::string_view key);
  std::optional<int> Int(std::string_view key);
  std::optional<double> Double(std::string_view key);
  // A byte string: a JSON string in standard base64 with padding, decoded
  // strictly.
  std::optional<std::string> Bytes(std::string_view key);
  // A list of strings; a null element reads as "" (as in Go).
  std::optional<std::vector<std::string>> Strings(std::string_view key);
  // Any non-null value as it is, for nested objects and arrays; nullptr when
  // absent or null. A nested object is read with its own ObjectReader.
  const Value* Raw(std::string_view key);

  // Texts like "json: cannot unmarshal number -1 into field count of type
  // uint64".
  const std::optional<Error>& error() const { return error_; }
  bool ok() const { return !error_.has_value(); }

 private:
  const Value* Find(std::string_view key) const;
  void Fail(std::string_view key, const Value& got, std::string_view type);
  void Fail(Error err);

  const Value* obj_ = nullptr;  // null when the value was null or not an object
  std::optional<Error> error_;
};

}  // namespace qv::json
