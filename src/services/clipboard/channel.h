// The "clipboard" data channel of one media peer: announces the host's
// clipboard capabilities, reports every new entry and every change of the
// lock state, serves entries' text in chunks, sets the host clipboard from
// the viewer (inline or chunked) with an optional paste, forgets entries,
// and keeps the watcher's desktop gate in step with the peer's desktop.
//
// One per peer, shared with the peer (as its webrtc::ClipboardChannel).
// Inbound messages run on the data channel's message task, the opening
// handshake on its open callback, entry and lock notices on whichever task
// changed the watcher, assembly expiry on the clock's timer thread. mu_
// guards the channel, the cancels and the bound watcher and is never held
// while sending, subscribing or calling the watcher; assembler_mu_ guards
// the chunk assemblies and no answer is sent under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/services.h"
#include "core/clock.h"
#include "core/json.h"
#include "services/clipboard/watcher.h"

namespace qv::input {
class InputGate;
}

namespace qv::clipboard {

inline constexpr std::size_t kMaxInbound = 65536;
inline constexpr std::size_t kInlineText = 32768;
inline constexpr std::size_t kInlineMessage = 65536;
inline constexpr std::size_t kChunkBytes = 32768;
inline constexpr std::size_t kMaxChunkMessage = 49152;
inline constexpr std::uint64_t kMaxBacklog = 4194304;
inline constexpr std::int64_t kMaxSetChunks = 66;
inline constexpr std::chrono::seconds kAssemblyDeadline{30};

// The peer's state that decides whether the desktop is admitted, read
// under the peer's lock.
struct DesktopView {
  bool closed = false;
  bool console_source = false;  // the effective capture source is "console"
  bool ready = false;           // the desktop phase is "ready"
  bool locked = false;          // the desktop is locked
  bool fail_closed = false;     // a desktop backend without a working input controller
  bool control_disabled = false;
  bool retarget_fenced = false;  // a capture-source change is in progress
};

// Where a paste is meant to go, from the "clip_set" message.
struct PasteTarget {
  std::optional<std::int64_t> monitor_id;
  std::optional<std::string> focus_request_id;
  std::optional<std::string> desktop_incarnation;
};

struct ChannelConfig {
  // The session's watcher, looked up anew at every use (none when the
  // peer's attempt is no longer current).
  std::function<std::shared_ptr<Watcher>()> source;
  std::uint64_t generation = 0;
  std::function<bool()> join_guard;
  std::function<DesktopView()> desktop;
  // The paste shortcut on the host through the peer's input admission;
  // true when admitted and every key event succeeded.
  std::function<bool(const PasteTarget&)> paste;
  Clock* clock = nullptr;  // the real clock when null
};

// The paste through an input gate: under its reliable admission as
// "clip_paste", held input released, then Ctrl+V (the paste shortcut on
// this platform), Control released on every way out.
std::function<bool(const PasteTarget&)> PasteThroughGate(input::InputGate& gate);

class Channel final : public webrtc::ClipboardChannel,
                      public std::enable_shared_from_this<Channel> {
 public:
  static std::shared_ptr<Channel> New(ChannelConfig config);
  ~Channel() override;

  // webrtc::ClipboardChannel:
  void Accept(std::shared_ptr<webrtc::DataChannel> ch) override;

  // After the peer attached to its session and every desktop change.
  void SyncDesktopAllowed();
  // The session's lock gate opened.
  void ResyncDesktop();
  // The peer closes: channel, subscriptions, assemblies, the transfer and
  // the watcher's gate end.
  void Close();

 private:
  struct Assembly {
    std::vector<std::optional<std::string>> chunks;
    std::int64_t count = 0;
    std::size_t total = 0;
    std::int64_t chunk_max = 0;
    std::string then_paste;
    std::weak_ptr<webrtc::DataChannel> channel;  // the one that carried the first chunk
    std::unique_ptr<Timer> timer;
  };
  struct Assembled {
    std::string text;
    std::string then_paste;
    bool complete = false;
    std::string error;
  };

  explicit Channel(ChannelConfig config);
  std::shared_ptr<Watcher> Lookup();
  std::shared_ptr<Watcher> Bind();
  bool Current(const std::shared_ptr<webrtc::DataChannel>& ch);
  void Detach(const std::shared_ptr<webrtc::DataChannel>& ch);
  void OnOpen(const std::shared_ptr<webrtc::DataChannel>& ch);
  void HandleMessage(const std::shared_ptr<webrtc::DataChannel>& ch, std::string_view bytes);

  json::Value Header(std::string_view type, const Watcher& w) const;
  Result<void> SendFrame(const std::shared_ptr<webrtc::DataChannel>& ch, const json::Value& msg);
  void SendChanged(const std::shared_ptr<webrtc::DataChannel>& ch, const Entry& entry);
  void SendState(const std::shared_ptr<webrtc::DataChannel>& ch, bool locked);
  void SendData(const std::shared_ptr<webrtc::DataChannel>& ch, const std::string& request_id,
                std::uint64_t seq);
  void SendDataError(const std::shared_ptr<webrtc::DataChannel>& ch, const Watcher& w,
                     const std::string& request_id, std::uint64_t seq, std::string_view error);
  void SendSetResult(const std::shared_ptr<webrtc::DataChannel>& ch, const std::string& request_id,
                     bool ok, std::uint64_t seq, std::string_view error);
  void HandleSet(const std::shared_ptr<webrtc::DataChannel>& ch, const json::Value& msg);
  Assembled Assemble(const std::shared_ptr<webrtc::DataChannel>& ch, const std::string& request_id,
                     json::ObjectReader& r);
  void Expire(const std::string& request_id);
  // The dropped assembly's timer, for the caller to destroy unlocked.
  std::unique_ptr<Timer> DropAssemblyLocked(const std::string& request_id);
  void ClearAssemblies();
  bool Paste(const json::Value& msg);

  const ChannelConfig cfg_;
  Clock& clock_;
  std::atomic<bool> closed_atomic_{false};
  std::atomic<bool> get_active_{false};

  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<webrtc::DataChannel> dc_;
  std::function<void()> cancel_, lock_cancel_;
  std::shared_ptr<Watcher> bound_;

  std::mutex assembler_mu_;
  std::map<std::string, Assembly> assemblies_;
};

// Whether `id` is 1 to 64 characters of A-Z, a-z, 0-9, ".", "_", "-".
bool ValidRequestID(std::string_view id);

}  // namespace qv::clipboard
