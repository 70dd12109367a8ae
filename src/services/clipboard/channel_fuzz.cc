// libFuzzer entry point for what a viewer can put on its "clipboard"
// channel: the input is split at 0xff bytes into messages delivered in
// order to an accepted channel whose watcher's gate is open (its writes go
// to memory), then the assembly deadline passes. Nothing may crash, hang or
// leak; a refused message is answered or dropped.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "channels/fake_data_channel.h"
#include "core/fake_clock.h"
#include "services/clipboard/channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // One watcher for the whole run (its task thread is costly to start
  // under the sanitizers); each input starts from an emptied history with
  // one long entry and an open gate.
  static qv::FakeClock clock;
  static std::string board;
  static std::uint64_t count = 0;
  static const std::shared_ptr<qv::clipboard::Watcher> watcher = [] {
    qv::clipboard::WatcherOptions options;
    options.session_id = "fuzz";
    options.set_text = [](std::string_view text) -> qv::Result<std::uint64_t> {
      board.assign(text);
      return ++count;
    };
    return qv::clipboard::Watcher::New(clock, std::move(options), {});
  }();
  watcher->ForgetAll();
  watcher->SetDesktopAllowed(true);
  qv::clipboard::Entry seeded;
  seeded.origin = "host";
  seeded.kind = "text";
  seeded.text = std::string(40000, static_cast<char>('a' + size % 26));
  watcher->Record(seeded);

  qv::clipboard::ChannelConfig cfg;
  cfg.source = [] { return watcher; };
  cfg.generation = 1;
  cfg.join_guard = [&] { return (size & 7) == 7; };
  cfg.desktop = [] {
    qv::clipboard::DesktopView v;
    v.ready = true;
    return v;
  };
  cfg.paste = [](const qv::clipboard::PasteTarget&) { return true; };
  cfg.clock = &clock;
  auto channel = qv::clipboard::Channel::New(std::move(cfg));
  auto dc = std::make_shared<qv::webrtc::testing::FakeDataChannel>("clipboard");
  channel->Accept(dc);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || static_cast<std::uint8_t>(body[i]) == 0xff) {
      dc->Deliver(true, body.substr(start, i - start));
      start = i + 1;
    }
  }
  clock.Advance(std::chrono::seconds(31));
  channel->Close();  // shuts the gate again
  return 0;
}
