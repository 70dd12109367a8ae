// The file host's way out: messages and window events are queued while the
// host's lock is held and delivered after it is released, in queue order, by
// whichever caller drains first. Nothing is sent and no listener runs under
// the host's lock, so a send that blocks, or a listener that calls back into
// the host, cannot stall or deadlock it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channels/services.h"
#include "services/filetransfer/controller.h"

namespace qv::filetransfer {

class Outbox {
 public:
  explicit Outbox(std::shared_ptr<Controller> controller) : controller_(std::move(controller)) {}

  // `done` (optional) learns whether the sender took the bytes; it runs
  // outside every lock of the outbox.
  void Send(std::shared_ptr<const webrtc::ChannelSender> sender, std::string bytes,
            std::function<void(bool)> done = {});
  void Emit(Event event);
  // An empty buffer for the next message: one that carried a message already
  // delivered, when there is one, so a stream of chunks reuses a few
  // buffers instead of allocating each.
  std::string Buffer();
  // Delivers everything queued. When another caller is delivering, returns at
  // once: that caller takes what was queued here too.
  void Drain();

 private:
  struct Item {
    std::shared_ptr<const webrtc::ChannelSender> sender;
    std::string bytes;
    std::function<void(bool)> done;
    std::optional<Event> event;
  };

  // Delivered buffers kept for reuse; a download has at most four chunks
  // between its window and the channel.
  static constexpr std::size_t kSpareBuffers = 4;

  const std::shared_ptr<Controller> controller_;
  std::mutex mu_;
  std::deque<Item> queue_;
  std::vector<std::string> spares_;
  bool draining_ = false;
};

}  // namespace qv::filetransfer
