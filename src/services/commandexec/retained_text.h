// The output text a job keeps, held in blocks instead of one growing string:
// a large output (a job whose cap was raised) is then never copied again as
// it grows, and each page of it is touched once, where doubling a string
// copies everything so far and faults in twice the memory.
//
// Text is appended in whole characters (the console's reads are split at
// character boundaries first), so every block holds whole characters and
// `Chunks` can cut each block on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "services/commandexec/utf8.h"

namespace qv::commandexec {

class RetainedText {
 public:
  // Bytes a block is given when it is opened; a longer append gets a block
  // of its own size.
  static constexpr std::size_t kBlockBytes = 64 * 1024;

  void Append(std::string_view text) {
    if (text.empty()) return;
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < text.size()) {
      blocks_.emplace_back();
      blocks_.back().reserve(text.size() > kBlockBytes ? text.size() : kBlockBytes);
    }
    blocks_.back().append(text);
    size_ += text.size();
  }

  void Clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    size_ = 0;
  }

  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  // Calls `fn` with consecutive pieces of the text, each at most `limit`
  // bytes and ending at a character boundary (a piece with no boundary
  // within the limit goes whole), which joined give the whole text.
  template <class Fn>
  void Chunks(std::size_t limit, Fn&& fn) const {
    for (const std::string& block : blocks_) {
      std::string_view rest = block;
      while (!rest.empty()) {
        std::size_t n = CutAtBoundary(rest, limit);
        if (n == 0) n = rest.size();
        fn(rest.substr(0, n));
        rest.remove_prefix(n);
      }
    }
  }

  // The whole text, joined (for tests and small outputs).
  std::string Joined() const {
    std::string out;
    out.reserve(size_);
    for (const std::string& block : blocks_) out += block;
    return out;
  }

 private:
  std::vector<std::string> blocks_;
  std::size_t size_ = 0;
};

}  // namespace qv::commandexec
