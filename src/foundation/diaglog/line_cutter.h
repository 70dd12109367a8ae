// Cuts a byte stream into log lines. Used under its owner's mutex: the
// Logger's for the standard logger's bytes, a capture's for a captured
// stream. Not thread-safe on its own.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::diaglog {

class LineCutter {
 public:
  // One pending line never holds more than this many bytes.
  static constexpr std::size_t kMaxLine = std::size_t{1} << 20;

  using Emit = std::function<void(std::string_view line)>;

  // Appends `bytes` to the pending line and emits every line finished by a
  // newline, with one trailing carriage return cut; an empty line is emitted
  // as an empty line.
  //
  // A line that never ends must not grow memory without bound: when a byte
  // other than a newline arrives while kMaxLine bytes are pending, the
  // pending bytes are emitted as they are (no carriage return cut) and the
  // byte starts the next line. A line of exactly kMaxLine bytes followed by
  // its newline is therefore still one line.
  void Feed(std::string_view bytes, const Emit& emit);

  // Emits the pending bytes, when there are any, as a line of their own.
  void Flush(const Emit& emit);

  std::size_t pending() const { return buf_.size(); }

  // When nothing is pending and `bytes` is exactly one line ending in its
  // newline, the line Feed would emit; nullopt for anything else. Lets a
  // writer emit a whole line without holding its mutex.
  static std::optional<std::string_view> WholeLine(std::string_view bytes);

 private:
  void EmitLine(std::string_view line, const Emit& emit);

  std::string buf_;
};

}  // namespace qv::diaglog
