#include "identity/pqsession/errors.h"
#include "webrtc/pq_gate.h"

namespace qv::webrtc {

SealedChannel::SealedChannel(std::shared_ptr<PQGate> gate, std::shared_ptr<DataChannel> raw,
                             std::string label)
    : gate_(std::move(gate)),
      raw_(std::move(raw)),
      label_(std::move(label)),
      ordered_(label_ != "control_fast") {}

Result<void> SealedChannel::Bind(pqsession::Session& session) {
  auto sealer = session.Sealer(label_);
  if (!sealer) return Fail(sealer.error());
  auto opener = session.Opener(label_, ordered_);
  if (!opener) return Fail(opener.error());
  {
    std::lock_guard lock(send_mu_);
    sealer_ = std::move(*sealer);
  }
  std::lock_guard lock(mu_);
  opener_ = std::shared_ptr<pqsession::Opener>(std::move(*opener));
  return {};
}

void SealedChannel::OnRaw(bool text, std::string_view bytes) {
  {
    std::unique_lock lock(mu_);
    if (!attached_) {
      const auto n = static_cast<std::int64_t>(bytes.size());
      // Channel mu_ before gate mu_: Reserve takes the gate's lock inside ours.
      if (buf_.size() < kChannelBufferMessages && buf_bytes_ + n <= kChannelBufferBytes &&
          gate_->Reserve(n)) {
        buf_.push_back({text, std::string(bytes)});
        buf_bytes_ += n;
        return;
      }
      lock.unlock();
      gate_->FailGate("pq_malformed", "buffer limit on " + label_);
      return;
    }
  }
  Deliver(text, bytes);
}

void SealedChannel::OnMessage(MessageHandler fn) {
  {
    std::lock_guard lock(mu_);
    handler_ = std::move(fn);
  }
  for (;;) {
    std::vector<Buffered> batch;
    std::int64_t bytes = 0;
    {
      std::lock_guard lock(mu_);
      if (buf_.empty()) {
        attached_ = true;
        return;
      }
      batch.swap(buf_);
      bytes = buf_bytes_;
      buf_bytes_ = 0;
    }
    gate_->Release(bytes);
    for (const auto& m : batch) {
      if (!Deliver(m.text, m.bytes)) return;
    }
  }
}

bool SealedChannel::Deliver(bool text, std::string_view bytes) {
  if (gate_->failed_.load()) return false;
  if (text) {
    gate_->FailGate("pq_malformed", "unsealed message on " + label_);
    return false;
  }
  std::shared_ptr<pqsession::Opener> opener;
  MessageHandler handler;
  {
    std::lock_guard lock(mu_);
    opener = opener_;
    handler = handler_;
  }
  if (!opener || !handler) {
    gate_->FailGate("pq_malformed", "record before establishment on " + label_);
    return false;
  }
  // Opened into the buffer of the record before, which comes back after the
  // handler: a stream of file chunks allocates no payload per record. The
  // handler runs outside the lock; a delivery that overlaps it just takes a
  // buffer of its own.
  std::string payload;
  Result<std::uint8_t> type;
  {
    std::lock_guard lock(open_mu_);
    payload = std::move(opened_);
    type = opener->OpenTo(bytes, {}, payload);
  }
  if (!type) {
    if (Is(type.error(), pqsession::ErrRecordDropped())) return true;
    gate_->FailGate("pq_malformed", "record rejected on " + label_);
    return false;
  }
  handler(*type == pqsession::kRecordText, payload);
  {
    std::lock_guard lock(open_mu_);
    if (payload.capacity() > opened_.capacity()) opened_ = std::move(payload);
  }
  return true;
}

Result<void> SealedChannel::Send(std::string_view bytes) {
  return SendRecord(pqsession::kRecordBinary, bytes);
}

Result<void> SealedChannel::SendText(std::string_view text) {
  return SendRecord(pqsession::kRecordText, text);
}

Result<void> SealedChannel::SendRecord(std::uint8_t type, std::string_view payload) {
  std::lock_guard lock(send_mu_);
  if (gate_->failed_.load() || !sealer_) return Fail(ErrPQNotEstablished());
  // A record is the payload plus its overhead; one that the remote side
  // cannot take would be lost (or end the channel), so it is refused alone
  // and the channel stays up.
  const std::uint64_t limit =
      gate_->opts_.remote_max_message_size ? gate_->opts_.remote_max_message_size() : 0;
  if (limit != 0 && payload.size() + pqsession::kRecordOverhead > limit) {
    return Fail(ErrRecordTooLargeForPeer());
  }
  if (auto ok = sealer_->SealTo(type, payload, {}, record_); !ok) {
    gate_->FailGate("pq_malformed", "seal " + label_ + ": " + ok.error().Text());
    return Fail(ok.error());
  }
  if (auto ok = raw_->Send(record_); !ok) {
    gate_->FailGate("pq_malformed", "send " + label_ + ": " + ok.error().Text());
    return Fail(ok.error());
  }
  return {};
}

}  // namespace qv::webrtc
