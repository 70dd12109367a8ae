#include "services/filetransfer/outbox.h"

namespace qv::filetransfer {

void Outbox::Send(std::shared_ptr<const webrtc::ChannelSender> sender, std::string bytes,
                  std::function<void(bool)> done) {
  std::lock_guard lock(mu_);
  queue_.push_back(Item{std::move(sender), std::move(bytes), std::move(done), std::nullopt});
}

void Outbox::Emit(Event event) {
  if (!controller_) return;
  std::lock_guard lock(mu_);
  queue_.push_back(Item{nullptr, {}, {}, std::move(event)});
}

std::string Outbox::Buffer() {
  std::lock_guard lock(mu_);
  if (spares_.empty()) return {};
  std::string out = std::move(spares_.back());
  spares_.pop_back();
  out.clear();
  return out;
}

void Outbox::Drain() {
  {
    std::lock_guard lock(mu_);
    if (draining_) return;
    draining_ = true;
  }
  for (;;) {
    Item item;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    if (item.event) {
      controller_->OnFileEvent(*item.event);
      continue;
    }
    const bool sent = item.sender && *item.sender && (*item.sender)(item.bytes);
    if (item.done) item.done(sent);
    if (item.bytes.capacity() > 0) {
      std::lock_guard lock(mu_);
      if (spares_.size() < kSpareBuffers) spares_.push_back(std::move(item.bytes));
    }
  }
}

}  // namespace qv::filetransfer
