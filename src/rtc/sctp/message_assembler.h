// Joins the pieces of incoming SCTP user messages. usrsctp hands a message
// over in several reads when it is larger than the read buffer or than the
// partial-delivery point; this keeps one buffer per stream, bounded by the
// largest message we advertised, so a peer cannot make us allocate more.
// Not thread-safe: the association calls it from its executor only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"

namespace qv::rtc::sctp {

struct IncomingMessage {
  uint16_t stream = 0;
  uint32_t ppid = 0;
  std::vector<uint8_t> bytes;
};

class MessageAssembler {
 public:
  explicit MessageAssembler(size_t max_message_size) : max_message_size_(max_message_size) {}

  // Adds one read. Returns nothing while a message is incomplete, the whole
  // message at its end of record, or an error (wrapping ErrMessageOversize)
  // once when a message grows past the limit; the rest of that message is
  // then skipped up to its end of record.
  std::optional<Result<IncomingMessage>> Add(uint16_t stream, uint32_t ppid,
                                             std::span<const uint8_t> bytes, bool end_of_record);

  // Forgets a message in progress on `stream` (partial delivery aborted, or
  // the stream was reset).
  void Abort(uint16_t stream) { partial_.erase(stream); }

  // Bytes held for incomplete messages, over all streams.
  size_t held_bytes() const;

 private:
  struct Partial {
    uint32_t ppid = 0;
    std::vector<uint8_t> bytes;
    bool skipping = false;  // over the limit: dropping up to the end of record
  };

  const size_t max_message_size_;
  std::map<uint16_t, Partial> partial_;
};

const Error& ErrMessageOversize();

}  // namespace qv::rtc::sctp
