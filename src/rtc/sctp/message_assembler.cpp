#include "rtc/sctp/message_assembler.h"

#include "core/format.h"

namespace qv::rtc::sctp {

const Error& ErrMessageOversize() {
  static const Error err = Error::New("sctp: incoming message over the maximum message size");
  return err;
}

std::optional<Result<IncomingMessage>> MessageAssembler::Add(uint16_t stream, uint32_t ppid,
                                                             std::span<const uint8_t> bytes,
                                                             bool end_of_record) {
  auto it = partial_.find(stream);
  if (it == partial_.end()) {
    if (bytes.size() > max_message_size_) {
      if (!end_of_record) partial_[stream].skipping = true;
      return Result<IncomingMessage>(std::unexpected(
          Error::Wrap(Sprintf("sctp: incoming message on stream %d is over the maximum of %d bytes",
                              stream, max_message_size_),
                      {ErrMessageOversize()})));
    }
    if (end_of_record) {
      // The common case: a whole message in one read, no buffer kept.
      return IncomingMessage{stream, ppid, std::vector<uint8_t>(bytes.begin(), bytes.end())};
    }
    Partial& p = partial_[stream];
    p.ppid = ppid;
    p.bytes.assign(bytes.begin(), bytes.end());
    return std::nullopt;
  }
  Partial& p = it->second;
  if (p.skipping) {
    if (end_of_record) partial_.erase(it);
    return std::nullopt;
  }
  if (bytes.size() > max_message_size_ - p.bytes.size()) {
    const size_t seen = p.bytes.size() + bytes.size();
    if (end_of_record) {
      partial_.erase(it);
    } else {
      p.skipping = true;
      p.bytes = {};  // give the memory back now, not at the end of record
    }
    return Result<IncomingMessage>(std::unexpected(Error::Wrap(
        Sprintf("sctp: incoming message on stream %d is over the maximum of %d bytes (%d so far)",
                stream, max_message_size_, seen),
        {ErrMessageOversize()})));
  }
  p.bytes.insert(p.bytes.end(), bytes.begin(), bytes.end());
  if (!end_of_record) return std::nullopt;
  IncomingMessage whole{stream, p.ppid, std::move(p.bytes)};
  partial_.erase(it);
  return whole;
}

size_t MessageAssembler::held_bytes() const {
  size_t n = 0;
  for (const auto& [stream, p] : partial_) n += p.bytes.size();
  return n;
}

}  // namespace qv::rtc::sctp
