// Which 16x16 macroblocks of an I420 frame are the same as in the frame
// before it, so the encoder can skip analysing them: a still desktop is
// mostly unchanged between two frames, and the encoder still refines a
// macroblock whose reference was coded coarser (x264 skips a "constant"
// macroblock only when its reference's quantiser is at least as fine).
// Owned by one encoder engine and called on its encode thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/compression/session_engine.h"

namespace qv::platform {

class MacroblockChanges {
 public:
  // One byte per macroblock, row-major over ceil(width / 16) x
  // ceil(height / 16): `constant` where every luma and chroma sample of the
  // macroblock equals the previous frame's, else 0. The first frame, and a
  // frame of another size than the one before, is all 0. Keeps what it
  // needs of the frame for the next call; the answer stays valid until the
  // call after the next (two buffers alternate, so an encoder may still
  // read it while the next frame is prepared).
  std::span<const std::uint8_t> Update(const I420View& frame, std::uint8_t constant);

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> y_, u_, v_;  // the previous frame, packed
  std::vector<std::uint8_t> flags_[2];
  int next_ = 0;
};

}  // namespace qv::platform
