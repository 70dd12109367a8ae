// Little-endian builders and in-memory streams for the GPP1 tests. The
// builders are written apart from the protocol's own encoder, so a test
// that builds bytes here checks the decoder against an independent layout.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "video/gpupipe/stream.h"

namespace qv::gpupipe::testing {

using Bytes = std::vector<std::uint8_t>;

class LE {
 public:
  LE& U16(std::uint16_t v) { return Raw({std::uint8_t(v), std::uint8_t(v >> 8)}); }
  LE& U32(std::uint32_t v) {
    return Raw(
        {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
  }
  LE& U64(std::uint64_t v) { return U32(std::uint32_t(v)).U32(std::uint32_t(v >> 32)); }
  // A text field: u16 length, then the bytes as they are.
  LE& Str(std::string_view s) {
    U16(static_cast<std::uint16_t>(s.size()));
    return Text(s);
  }
  LE& Text(std::string_view s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  LE& Raw(std::initializer_list<std::uint8_t> bytes) {
    b_.insert(b_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  LE& Fill(std::size_t n, std::uint8_t v) {
    b_.insert(b_.end(), n, v);
    return *this;
  }
  Bytes Take() const { return b_; }

 private:
  Bytes b_;
};

// A whole message: header then payload.
inline Bytes Frame(std::uint16_t type, std::uint32_t seq, const Bytes& payload,
                   std::uint16_t reserved = 0) {
  Bytes out = LE().Text("GPP1")
                  .U16(type)
                  .U16(reserved)
                  .U32(seq)
                  .U32(static_cast<std::uint32_t>(payload.size()))
                  .Take();
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Serves fixed bytes in reads of at most `step` bytes, and records the
// largest buffer it was offered.
class MemReader final : public ByteReader {
 public:
  explicit MemReader(Bytes data, std::size_t step = SIZE_MAX)
      : data_(std::move(data)), step_(step) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    largest_offer_ = std::max(largest_offer_, buf.size());
    const std::size_t n = std::min({buf.size(), data_.size() - off_, step_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(off_), n, buf.begin());
    off_ += n;
    return n;
  }
  std::size_t largest_offer() const { return largest_offer_; }
  std::size_t consumed() const { return off_; }

 private:
  Bytes data_;
  std::size_t step_;
  std::size_t off_ = 0;
  std::size_t largest_offer_ = 0;
};

class MemWriter final : public ByteWriter {
 public:
  Result<void> WriteAll(std::span<const std::uint8_t> bytes) override {
    writes.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  std::vector<Bytes> writes;
};

}  // namespace qv::gpupipe::testing
