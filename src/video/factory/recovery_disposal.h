// Retiring an encoder that a recovery attempt built but will not use. An
// encoder whose owner may still be alive is left open on purpose: it is the
// evidence of that owner, and the caller reports what the result says.
#pragma once

#include <optional>
#include <string_view>

#include "video/contracts/encoder.h"
#include "video/encoderipc/close_result.h"

namespace qv::video {

inline constexpr std::string_view kDisposalNoAbortUntil =
    "video: encoder does not support AbortUntil";

// Never fails. `encoder` may be null (a zero result) and stays owned by the
// caller, open or closed as the result says:
//  - no deadline (nullopt or the zero time): closed, zero result;
//  - not an EncoderAborter: left open, DrainError kDisposalNoAbortUntil;
//  - otherwise its AbortUntil result, closed only when that says the owner
//    Exited and is not Unreaped.
// The cases that leave it open log why.
encoderipc::CloseResult DisposeRecoveryCandidate(Encoder* encoder,
                                                 std::optional<EncoderWallTime> deadline);

}  // namespace qv::video
