// The operator's services of one attempt, each made from the platform's
// layers: input on XTest, the X11 clipboard with its watcher and channel,
// the file host and the command console. Each part owns what its service
// needs and closes it after the peer has let go of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "channels/services.h"
#include "core/error.h"
#include "services/clipboard/channel.h"
#include "services/clipboard/watcher.h"
#include "services/commandexec/host.h"
#include "services/filetransfer/host.h"
#include "services/input/controller.h"
#include "session/peer_link.h"

namespace qv::platform {
class EventPoster;
class X11DisplayList;
class Pasteboard;
}  // namespace qv::platform

namespace qv::input {
class NativeInput;
}

namespace qv::session {

// Synthetic input on an X display through XTest, bound to its primary
// monitor. The peer holds and closes the controller; the poster and the
// display list under it live here until the session ends.
class InputService {
 public:
  // `wrap` lets a test observe the controller (empty: none).
  static Result<std::unique_ptr<InputService>> Open(
      const std::string& display,
      const std::function<std::shared_ptr<input::Controller>(std::unique_ptr<input::Controller>)>&
          wrap);
  ~InputService();

  std::shared_ptr<input::Controller> controller() const { return controller_; }

 private:
  InputService();
  std::unique_ptr<platform::EventPoster> poster_;
  std::unique_ptr<platform::X11DisplayList> displays_;
  std::unique_ptr<input::NativeInput> native_;
  std::shared_ptr<input::Controller> controller_;
};

// The session's clipboard: the X11 CLIPBOARD, its watcher and the
// "clipboard" channel, whose paste goes through the peer's own input gate.
class ClipboardService {
 public:
  static Result<std::unique_ptr<ClipboardService>> Open(const PeerLink& link,
                                                        const std::string& session_id,
                                                        std::uint64_t generation,
                                                        std::function<bool()> join_guard);
  // Only the channel, over a watcher someone else owns and closes; `source`
  // answers it at each use.
  static std::unique_ptr<ClipboardService> Over(
      const PeerLink& link, std::function<std::shared_ptr<clipboard::Watcher>()> source,
      std::uint64_t generation, std::function<bool()> join_guard);
  ~ClipboardService();
  std::shared_ptr<clipboard::Channel> channel() const { return channel_; }
  // The peer closes: the channel ends and the watcher's gate shuts.
  void Close();

 private:
  ClipboardService() = default;
  static std::shared_ptr<clipboard::Channel> NewChannel(
      const PeerLink& link, std::function<std::shared_ptr<clipboard::Watcher>()> source,
      std::uint64_t generation, std::function<bool()> join_guard);

  std::unique_ptr<platform::Pasteboard> board_;
  std::shared_ptr<clipboard::Watcher> watcher_;  // null: the watcher is someone else's
  std::shared_ptr<clipboard::Channel> channel_;
};

// The command console on the "commands" channel.
struct CommandOptions {
  std::int64_t max_output_bytes = 0;  // 0: the console's default
};
Result<std::shared_ptr<webrtc::ChannelHost>> NewCommandConsole(const std::string& session_id,
                                                               std::uint64_t generation,
                                                               const CommandOptions& options);
// A console someone else made (and closes) on the "commands" channel.
std::shared_ptr<webrtc::ChannelHost> CommandChannel(std::shared_ptr<commandexec::Host> host);

}  // namespace qv::session
