// Text in the system's own conventions: Go-style printf formats for log and
// error texts, Go's string quoting, duration and RFC 3339 time forms.
//
// Sprintf("hostkey: keychain %s: OSStatus %d", name, status) prints exactly
// what Go's fmt.Sprintf prints for the same format and values, including
// Go's in-band mistakes ("%!d(string=abc)", "%!v(MISSING)",
// "%!(EXTRA int=3)"), so a wrong format shows in the text instead of failing.
//
// Supported arguments: bool, every integer type (a plain char is Go's byte:
// a number for %d and %v, the character for %c; char32_t is a rune), float
// and double, strings (std::string, std::string_view, const char*), Error,
// std::chrono durations (Go's time.Duration), std::optional (nullopt is
// <nil>), std::vector / std::span / std::array of any of these (byte
// sequences print as Go's []byte), enums (as their number), and any type
// with an ADL-found `std::string FormatValue(const T&)`, used where Go would
// call a String method (%v %s %q %x %X).
//
// Deliberate gaps: %#v prints as %v (no Go-syntax form), %p and the float
// verbs %b %x %X report a bad verb, explicit argument indexes ("%[2]d") are
// not parsed. Unlike Go, Sprintf accepts %w on an Error and prints its text.
//
// This header stays small because nearly every file includes it: arguments
// are packed into a tagged `format_internal::Arg` each, and the formatting
// itself lives in format.cpp.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "core/error.h"

namespace qv {

namespace format_internal {

enum class Kind : std::uint8_t {
  kNil,       // nullopt, nullptr: Go's nil interface
  kBool,      // b
  kInt,       // u holds the two's complement bits
  kUint,      // u
  kFloat,     // f; float32 set for float
  kString,    // bytes
  kBytes,     // bytes: a byte sequence, Go's []byte
  kError,     // err
  kDuration,  // u holds int64 nanoseconds
  kList,      // list
  kText,      // text: a FormatValue type
};

struct Arg;
// Go's type name for "%!d(TYPE=value)", "%!(EXTRA TYPE=value)" and %T.
using TypeNameFn = std::string (*)();
using ElementFn = Arg (*)(const void* list, std::size_t index);
using TextFn = std::string (*)(const void* value);

struct BytesRef {
  const char* data;
  std::size_t size;
};
struct ListRef {
  const void* list;
  std::size_t size;
  ElementFn at;
};
struct TextRef {
  const void* value;
  TextFn text;
};

// One argument, referring to (not copying) the caller's value, which lives
// until the formatting call returns.
struct Arg {
  Kind kind = Kind::kNil;
  bool float32 = false;
  TypeNameFn type_name = nullptr;
  union {
    std::uint64_t u = 0;
    bool b;
    double f;
    BytesRef bytes;
    const Error* err;
    ListRef list;
    TextRef text;
  };
};

std::string SprintfImpl(std::string_view format, std::span<const Arg> args);
Error ErrorfImpl(std::string_view format, std::span<const Arg> args);
std::string DemangledName(const std::type_info& type);

template <class T>
concept HasFormatValue = requires(const T& v) {
  { FormatValue(v) } -> std::convertible_to<std::string>;
};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Sequences: element type, and Go's type prefix ("[]" or "[N]").
template <class T>
struct Sequence {
  static constexpr bool kIs = false;
};
template <class T, class A>
struct Sequence<std::vector<T, A>> {
  static constexpr bool kIs = true;
  using Element = T;
  static std::string Prefix() { return "[]"; }
};
template <class T, std::size_t E>
struct Sequence<std::span<T, E>> {
  static constexpr bool kIs = true;
  using Element = std::remove_cv_t<T>;
  static std::string Prefix() { return "[]"; }
};
template <class T, std::size_t N>
struct Sequence<std::array<T, N>> {
  static constexpr bool kIs = true;
  using Element = T;
  static std::string Prefix() { return "[" + std::to_string(N) + "]"; }
};

template <class T>
constexpr bool kIsByte = std::is_same_v<T, char> || std::is_same_v<T, unsigned char> ||
                         std::is_same_v<T, char8_t> || std::is_same_v<T, std::byte>;

template <class T>
constexpr bool kIsStringLike =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <class T>
constexpr bool kIsCharArray =
    std::is_array_v<T>&& std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>;

template <class T>
std::string TypeName() {
  if constexpr (kIsByte<T>) {
    return "uint8";
  } else if constexpr (HasFormatValue<T> || std::is_enum_v<T>) {
    return DemangledName(typeid(T));
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, char32_t> || std::is_same_v<T, wchar_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, char16_t>) {
    return "uint16";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";  // Go's int, whatever its width
  } else if constexpr (std::is_same_v<T, unsigned>) {
    return "uint";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (kIsStringLike<T> || kIsCharArray<T>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Error>) {
    return "error";
  } else if constexpr (IsDuration<T>::value) {
    return "time.Duration";
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (Sequence<T>::kIs) {
    return Sequence<T>::Prefix() + TypeName<typename Sequence<T>::Element>();
  } else {
    return DemangledName(typeid(T));
  }
}

template <class T>
std::string CallFormatValue(const void* value) {
  return FormatValue(*static_cast<const T*>(value));
}

template <class T>
Arg MakeArg(const T& v);

template <class C>
Arg ElementAt(const void* list, std::size_t index) {
  return MakeArg((*static_cast<const C*>(list))[index]);
}

// `v` must outlive the Arg for every kind that refers to it.
template <class T>
Arg MakeArg(const T& v) {
  Arg a;
  a.type_name = &TypeName<T>;
  if constexpr (HasFormatValue<T>) {
    a.kind = Kind::kText;
    a.text = {&v, &CallFormatValue<T>};
  } else if constexpr (std::is_same_v<T, bool>) {
    a.kind = Kind::kBool;
    a.b = v;
  } else if constexpr (kIsByte<T>) {
    a.kind = Kind::kUint;
    a.u = static_cast<unsigned char>(v);
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = std::is_signed_v<T> ? Kind::kInt : Kind::kUint;
    if constexpr (std::is_signed_v<T>) {
      a.u = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else {
      a.u = static_cast<std::uint64_t>(v);
    }
  } else if constexpr (std::is_enum_v<T>) {
    Arg n = MakeArg(static_cast<std::underlying_type_t<T>>(v));
    a.kind = n.kind;
    a.u = n.u;
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = Kind::kFloat;
    a.float32 = std::is_same_v<T, float>;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    a.kind = Kind::kString;
    a.bytes = {v.data(), v.size()};
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    if (v == nullptr) return Arg{};
    a.kind = Kind::kString;
    a.bytes = {v, std::char_traits<char>::length(v)};
  } else if constexpr (kIsCharArray<T>) {
    // A literal: up to its terminating NUL.
    std::size_t n = 0;
    while (n < std::extent_v<T> && v[n] != '\0') ++n;
    a.kind = Kind::kString;
    a.bytes = {v, n};
  } else if constexpr (std::is_same_v<T, Error>) {
    a.kind = Kind::kError;
    a.err = &v;
  } else if constexpr (IsDuration<T>::value) {
    a.kind = Kind::kDuration;
    a.u =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (IsOptional<T>::value) {
    if (!v.has_value()) return Arg{};
    return MakeArg(*v);
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return Arg{};
  } else if constexpr (Sequence<T>::kIs) {
    using E = typename Sequence<T>::Element;
    if constexpr (kIsByte<E>) {
      a.kind = Kind::kBytes;
      a.bytes = {reinterpret_cast<const char*>(v.data()), v.size()};
    } else {
      a.kind = Kind::kList;
      a.list = {&v, v.size(), &ElementAt<T>};
    }
  } else {
    static_assert(sizeof(T) == 0,
                  "qv::Sprintf cannot format this type: give it a "
                  "std::string FormatValue(const T&) found by ADL");
  }
  return a;
}

}  // namespace format_internal

// Go's fmt.Sprintf.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<format_internal::Arg, sizeof...(Args)> packed{format_internal::MakeArg(args)...};
  return format_internal::SprintfImpl(format, packed);
}

// Go's fmt.Errorf: the text as Sprintf makes it; each Error consumed by a %w
// becomes a cause, so Is(result, thatError) holds. An Error printed with %v
// or %s is only text.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const std::array<format_internal::Arg, sizeof...(Args)> packed{format_internal::MakeArg(args)...};
  return format_internal::ErrorfImpl(format, packed);
}

// Go's strconv.Quote: a double-quoted literal with Go escapes; printable
// runes stay as UTF-8, invalid bytes become \xNN.
std::string Quote(std::string_view s);

// Go's time.Duration.String: "0s", "1.5µs", "2h3m4.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// RFC 3339 in UTC: "2006-01-02T15:04:05Z", and with the fraction of the
// second in up to nine digits, trailing zeros dropped.
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// Strict RFC 3339: "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)".
// Errors read "parsing time ..." as Go's time.Parse writes them.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

// The log line stamp "2006/01/02 15:04:05": in the process's local zone
// (TZ, read by the C library), or in UTC.
std::string FormatLogStamp(std::chrono::system_clock::time_point t);
std::string FormatLogStampUTC(std::chrono::system_clock::time_point t);

}  // namespace qv
