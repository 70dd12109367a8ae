// libFuzzer entry point for the local enrollment state file, which every copy
// of the app the user starts reads at start and again before each change.
// The input is the file's content. Whatever it holds decodes to a state of
// version 1 or to nothing, and a decoded state survives the writer: what an
// Update would write reads back as the same state and is written again
// byte for byte, or the writer refuses it because it would not read back, so
// no change silently drops a record or a queued removal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "identity/enroll/errors.h"
#include "identity/enroll/state_file.h"

namespace qv::enroll::fuzz {

inline int FuzzStateFile(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto state = DecodeLocalState(in);
  if (!state) return 0;
  if (state->version != 1) std::abort();
  const auto written = EncodeLocalStateForFile(*state);
  if (!written) {
    // A refusal is only right for content that really is too long.
    if (!Is(written.error(), ErrStateTooLarge())) std::abort();
    if (EncodeLocalState(*state).size() <= kMaxStateFileBytes) std::abort();
    return 0;
  }
  const auto again = DecodeLocalState(*written);
  if (!again || *again != *state) std::abort();
  if (EncodeLocalState(*again) != *written) std::abort();
  return 0;
}

}  // namespace qv::enroll::fuzz

#ifndef QV_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::enroll::fuzz::FuzzStateFile(data, size);
}
#endif
