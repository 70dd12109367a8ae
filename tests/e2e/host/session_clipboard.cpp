#include "session_clipboard.h"

#include "core/clock.h"
#include "core/log.h"
#include "platform/capture/x11_display_list.h"
#include "platform/clipboard/factory.h"
#include "platform/input/x11_event_poster.h"
#include "services/clipboard/channel.h"
#include "services/input/input_gate.h"
#include "services/input/native_input.h"
#include "services/input/posting_controller.h"

namespace qv::e2e {

namespace {

class Wiring final : public SessionClipboard {
 public:
  ~Wiring() override {
    Close();
    if (watcher) watcher->Close();
    gate.reset();
    if (controller) (void)controller->Close();
  }
  void Close() override {
    if (channel) channel->Close();
  }

  std::unique_ptr<platform::Pasteboard> board;
  std::shared_ptr<clipboard::Watcher> watcher;
  std::unique_ptr<platform::EventPoster> poster;
  std::unique_ptr<platform::X11DisplayList> displays;
  std::unique_ptr<input::NativeInput> native;
  std::unique_ptr<input::Controller> controller;
  std::unique_ptr<input::InputGate> gate;
  std::shared_ptr<clipboard::Channel> channel;
};

}  // namespace

Result<std::unique_ptr<SessionClipboard>> WireClipboard(webrtc::Config& cfg,
                                                        const std::string& session_id,
                                                        std::uint64_t generation) {
  auto w = std::make_unique<Wiring>();
  auto board = platform::NewSystemPasteboard();
  if (!board) return Fail(board.error());
  w->board = std::move(*board);
  clipboard::WatcherOptions options;
  options.session_id = session_id;
  // No lock source under Xvfb: unlocked.
  w->watcher = clipboard::Watcher::New(RealClock(), std::move(options),
                                       {.pasteboard = w->board.get(), .lock_source = nullptr});
  if (auto started = w->watcher->Start(); !started) {
    log::Printf("[CLIPBOARD] unavailable: %v", started.error());
    return Fail(started.error());
  }
  auto poster = platform::OpenX11EventPoster();
  if (!poster) return Fail(poster.error());
  w->poster = std::move(*poster);
  w->displays = std::make_unique<platform::X11DisplayList>("");
  w->native = std::make_unique<input::NativeInput>(*w->poster, *w->displays, RealClock());
  auto controller = input::NewController(*w->native);
  if (!controller) return Fail(controller.error());
  w->controller = std::move(*controller);
  // The e2e desktop is ready as incarnation "1" (the host's desktop_state).
  input::PeerView view;
  view.desktop_ready = true;
  view.desktop_incarnation = "1";
  w->gate = std::make_unique<input::InputGate>(RealClock(), [view] { return view; });
  w->gate->SetController(w->controller.get());

  clipboard::ChannelConfig ccfg;
  auto watcher = w->watcher;
  ccfg.source = [watcher] { return watcher; };
  ccfg.generation = generation;
  ccfg.join_guard = cfg.join_guard;
  ccfg.desktop = [] {
    clipboard::DesktopView v;
    v.ready = true;
    return v;
  };
  ccfg.paste = clipboard::PasteThroughGate(*w->gate);
  w->channel = clipboard::Channel::New(std::move(ccfg));
  cfg.clipboard = w->channel;
  return std::unique_ptr<SessionClipboard>(std::move(w));
}

}  // namespace qv::e2e
