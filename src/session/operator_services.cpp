#include "session/operator_services.h"

#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/log.h"
#include "platform/capture/x11_display_list.h"
#include "platform/clipboard/factory.h"
#include "platform/input/x11_event_poster.h"
#include "services/commandexec/host.h"
#include "services/input/native_input.h"
#include "services/input/posting_controller.h"

namespace qv::session {

InputService::InputService() = default;

InputService::~InputService() {
  // The peer has closed the controller; the parts under it go last.
  controller_.reset();
}

Result<std::unique_ptr<InputService>> InputService::Open(
    const std::string& display,
    const std::function<std::shared_ptr<input::Controller>(std::unique_ptr<input::Controller>)>&
        wrap) {
  std::unique_ptr<InputService> in(new InputService());
  auto poster = platform::OpenX11EventPoster({.display_name = display});
  if (!poster) return Fail(poster.error());
  in->poster_ = std::move(*poster);
  in->displays_ = std::make_unique<platform::X11DisplayList>(display);
  in->native_ = std::make_unique<input::NativeInput>(*in->poster_, *in->displays_, RealClock());
  auto controller = input::NewController(*in->native_);
  if (!controller) return Fail(controller.error());
  // Input starts on the primary monitor, the one the primary stream shows.
  const auto monitors = in->native_->Monitors();
  for (const auto& m : monitors) {
    if (!m.primary && monitors.size() != 1) continue;
    log::Printf("[INIT] Setting input to primary monitor %d: %s (displayID=%d)", m.id, m.name,
                m.display_id);
    if (auto ok = (*controller)->SetActiveMonitor(m.display_id); !ok) return Fail(ok.error());
    break;
  }
  if (wrap) {
    in->controller_ = wrap(std::move(*controller));
  } else {
    in->controller_ = std::move(*controller);
  }
  return in;
}

Result<std::unique_ptr<ClipboardService>> ClipboardService::Open(const PeerLink& link,
                                                                 const std::string& session_id,
                                                                 std::uint64_t generation,
                                                                 std::function<bool()> join_guard) {
  std::unique_ptr<ClipboardService> c(new ClipboardService());
  auto board = platform::NewSystemPasteboard();
  if (!board) return Fail(board.error());
  c->board_ = std::move(*board);
  clipboard::WatcherOptions options;
  options.session_id = session_id;
  // No lock source is known on this desktop: it counts as unlocked.
  c->watcher_ = clipboard::Watcher::New(RealClock(), std::move(options),
                                        {.pasteboard = c->board_.get(), .lock_source = nullptr});
  if (auto started = c->watcher_->Start(); !started) {
    log::Printf("[CLIPBOARD] unavailable: %v", started.error());
    return Fail(started.error());
  }
  c->channel_ = NewChannel(
      link, [watcher = c->watcher_] { return watcher; }, generation, std::move(join_guard));
  return c;
}

std::unique_ptr<ClipboardService> ClipboardService::Over(
    const PeerLink& link, std::function<std::shared_ptr<clipboard::Watcher>()> source,
    std::uint64_t generation, std::function<bool()> join_guard) {
  std::unique_ptr<ClipboardService> c(new ClipboardService());
  c->channel_ = NewChannel(link, std::move(source), generation, std::move(join_guard));
  return c;
}

std::shared_ptr<clipboard::Channel> ClipboardService::NewChannel(
    const PeerLink& link, std::function<std::shared_ptr<clipboard::Watcher>()> source,
    std::uint64_t generation, std::function<bool()> join_guard) {
  clipboard::ChannelConfig config;
  config.source = std::move(source);
  config.generation = generation;
  config.join_guard = std::move(join_guard);
  config.desktop = [] {
    clipboard::DesktopView v;
    v.ready = true;
    return v;
  };
  // The paste is operator input like any other: the peer's gate admits it
  // (busy, focus and binding checks) and its controller types it.
  config.paste = [&link](const clipboard::PasteTarget& target) {
    auto* peer = link.get();
    if (peer == nullptr) return false;
    return clipboard::PasteThroughGate(peer->dispatch().input_gate())(target);
  };
  return clipboard::Channel::New(std::move(config));
}

ClipboardService::~ClipboardService() {
  Close();
  if (watcher_) (void)watcher_->Close();
}

void ClipboardService::Close() {
  if (channel_) channel_->Close();
}

namespace {

class ConsoleChannelHost final : public webrtc::ChannelHost {
 public:
  explicit ConsoleChannelHost(std::shared_ptr<commandexec::Host> host) : host_(std::move(host)) {}

  bool SetSenderForGeneration(const std::string& sender_id, std::uint64_t generation,
                              webrtc::ChannelSender send) override {
    return host_->SetSenderForGeneration(sender_id, generation, std::move(send));
  }
  void HandleMessage(const std::string& sender_id, std::uint64_t generation,
                     std::string_view bytes) override {
    host_->HandleMessageFor(sender_id, generation, bytes);
  }
  void ClearSenderFor(const std::string& sender_id) override { host_->ClearSenderFor(sender_id); }

 private:
  std::shared_ptr<commandexec::Host> host_;
};

}  // namespace

Result<std::shared_ptr<webrtc::ChannelHost>> NewCommandConsole(const std::string& session_id,
                                                               std::uint64_t generation,
                                                               const CommandOptions& options) {
  commandexec::Config console;
  console.session_id = session_id;
  if (options.max_output_bytes > 0) {
    console.max_output_bytes = options.max_output_bytes;
    console.max_retained_output_bytes = options.max_output_bytes;
  }
  auto host = commandexec::Host::New(std::move(console));
  if (!host) return Fail(host.error());
  (*host)->SetGeneration(generation);
  // Ours alone: it closes when the session lets go of the channel host.
  return CommandChannel(std::move(*host));
}

std::shared_ptr<webrtc::ChannelHost> CommandChannel(std::shared_ptr<commandexec::Host> host) {
  return std::make_shared<ConsoleChannelHost>(std::move(host));
}

}  // namespace qv::session
