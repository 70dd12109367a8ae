// The output text a job keeps, held in blocks instead of one growing string:
// a large output (a job whose cap was raised) is then never copied again as
// it grows, and each page of it is touched once, where doubling a string
// copies everything so far and faults in twice the memory.
//
// A job whose cap was raised far (tens of megabytes) spends much of its
// processor time taking the fresh pages of its text one fault at a time.
// Once a job's text has filled one huge page's worth, its further blocks are
// huge-page sized and aligned, and the kernel is asked to back them with huge
// pages: one fault then brings in two megabytes. Jobs within the usual caps
// never get there.
//
// Text is appended in whole characters (the console's reads are split at
// character boundaries first), so every block holds whole characters and
// `Chunks` can cut each block on its own.
//
// `Freeze` takes the text as it is now without copying it: the blocks are
// shared, and appends after it only write past the sizes it took, so a
// frozen text can be read on another thread while the job goes on (the
// hand-over itself must order the two, as a lock does) and outlives a
// `Clear`.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "services/commandexec/utf8.h"

namespace qv::commandexec {

class RetainedText {
  struct Block;

 public:
  // The text at one moment: its blocks, each with the size it had then.
  class Frozen {
   public:
    std::size_t Size() const { return size_; }
    template <class Fn>
    void Chunks(std::size_t limit, Fn&& fn) const {
      for (const Part& part : parts_) CutBlock({part.block->data.get(), part.size}, limit, fn);
    }

   private:
    friend class RetainedText;
    struct Part {
      std::shared_ptr<const Block> block;
      std::size_t size = 0;
    };
    std::vector<Part> parts_;
    std::size_t size_ = 0;
  };

  // Bytes a block is given when it is opened; a longer append gets a block
  // of its own size.
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  // The size and alignment of the blocks opened once the text has reached
  // it: one huge page on x86-64 and arm64 with 4 KiB pages.
  static constexpr std::size_t kLargeBlockBytes = 2 * 1024 * 1024;

  void Append(std::string_view text) {
    if (text.empty()) return;
    if (blocks_.empty() || blocks_.back()->capacity - blocks_.back()->size < text.size()) {
      Open(text.size());
    }
    Block& b = *blocks_.back();
    std::memcpy(b.data.get() + b.size, text.data(), text.size());
    b.size += text.size();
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
    for (const auto& block : blocks_) CutBlock({block->data.get(), block->size}, limit, fn);
  }

  Frozen Freeze() const {
    Frozen f;
    f.parts_.reserve(blocks_.size());
    for (const auto& block : blocks_) f.parts_.push_back({block, block->size});
    f.size_ = size_;
    return f;
  }

  // The whole text, joined (for tests and small outputs).
  std::string Joined() const {
    std::string out;
    out.reserve(size_);
    for (const auto& block : blocks_) out.append(block->data.get(), block->size);
    return out;
  }

 private:
  struct FreeBytes {
    void operator()(char* p) const { std::free(p); }
  };
  struct Block {
    std::unique_ptr<char, FreeBytes> data;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };

  template <class Fn>
  static void CutBlock(std::string_view rest, std::size_t limit, Fn& fn) {
    while (!rest.empty()) {
      std::size_t n = CutAtBoundary(rest, limit);
      if (n == 0) n = rest.size();
      fn(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }

  // A new block with room for at least `need` bytes.
  void Open(std::size_t need) {
    auto block = std::make_shared<Block>();
    Block& b = *block;
    if (size_ >= kLargeBlockBytes && need <= kLargeBlockBytes) {
      b.capacity = kLargeBlockBytes;
      b.data.reset(static_cast<char*>(std::aligned_alloc(kLargeBlockBytes, kLargeBlockBytes)));
#ifdef MADV_HUGEPAGE
      // Only a hint: without huge pages the block fills as any other.
      if (b.data) (void)::madvise(b.data.get(), kLargeBlockBytes, MADV_HUGEPAGE);
#endif
    } else {
      b.capacity = need > kBlockBytes ? need : kBlockBytes;
      b.data.reset(static_cast<char*>(std::malloc(b.capacity)));
    }
    if (!b.data) throw std::bad_alloc();
    blocks_.push_back(std::move(block));
  }

  // Shared with frozen texts, which read only the sizes they took.
  std::vector<std::shared_ptr<Block>> blocks_;
  std::size_t size_ = 0;
};

}  // namespace qv::commandexec
