#include "foundation/diaglog/line_cutter.h"

#include <algorithm>

namespace qv::diaglog {

void LineCutter::EmitLine(std::string_view line, const Emit& emit) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  emit(line);
}

void LineCutter::Feed(std::string_view bytes, const Emit& emit) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    // Cut off full lines while the pending buffer plus this piece is over
    // the cap; the newline, when there is one, does not count.
    while (buf_.size() + piece.size() > kMaxLine) {
      const std::size_t take = kMaxLine - buf_.size();
      if (buf_.empty()) {
        emit(piece.substr(0, take));
      } else {
        buf_.append(piece.substr(0, take));
        emit(buf_);
        buf_.clear();
      }
      piece.remove_prefix(take);
    }
    if (nl == std::string_view::npos) {
      buf_.append(piece);
      return;
    }
    if (buf_.empty()) {
      // The common case: a whole line in one write, emitted without copying.
      EmitLine(piece, emit);
    } else {
      buf_.append(piece);
      EmitLine(buf_, emit);
      buf_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
}

std::optional<std::string_view> LineCutter::WholeLine(std::string_view bytes) {
  if (bytes.empty() || bytes.find('\n') != bytes.size() - 1) return std::nullopt;
  bytes.remove_suffix(1);
  if (bytes.size() > kMaxLine) return std::nullopt;
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  return bytes;
}

void LineCutter::Flush(const Emit& emit) {
  if (buf_.empty()) return;
  std::string line;
  line.swap(buf_);
  EmitLine(line, emit);
}

}  // namespace qv::diaglog
