#include "services/clipboard/channel.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/codec.h"
#include "core/log.h"
#include "services/clipboard/errors.h"
#include "services/input/input_gate.h"

namespace qv::clipboard {

namespace {

std::int64_t UnixMillis(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool ValidRequestID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::function<bool(const PasteTarget&)> PasteThroughGate(input::InputGate& gate) {
  return [&gate](const PasteTarget& target) {
    input::ReliableMessage msg;
    msg.type = "clip_paste";
    msg.monitor_id = target.monitor_id;
    msg.focus_request_id = target.focus_request_id;
    msg.desktop_incarnation = target.desktop_incarnation;
    bool ok = false;
    const bool admitted = gate.WithReliableInputEvent("clip_paste", msg, [&](input::Controller& c) {
      if (!gate.ReleaseHeldInputLocked()) return;
      if (!c.KeyDown("Control", "ControlLeft", 0)) return;
      const bool down = c.KeyDown("v", "KeyV", 2).has_value();
      const bool up = down && c.KeyUp("v", "KeyV", 2).has_value();
      (void)c.KeyUp("Control", "ControlLeft", 0);  // released on every way out
      ok = down && up;
    });
    return admitted && ok;
  };
}

Channel::Channel(ChannelConfig config)
    : cfg_(std::move(config)), clock_(cfg_.clock != nullptr ? *cfg_.clock : RealClock()) {}

std::shared_ptr<Channel> Channel::New(ChannelConfig config) {
  return std::shared_ptr<Channel>(new Channel(std::move(config)));
}

Channel::~Channel() { ClearAssemblies(); }

std::shared_ptr<Watcher> Channel::Lookup() { return cfg_.source ? cfg_.source() : nullptr; }

std::shared_ptr<Watcher> Channel::Bind() {
  auto w = Lookup();
  if (w) {
    std::lock_guard lock(mu_);
    bound_ = w;
  }
  return w;
}

bool Channel::Current(const std::shared_ptr<webrtc::DataChannel>& ch) {
  if (closed_atomic_.load()) return false;
  std::lock_guard lock(mu_);
  return dc_ == ch && !closed_;
}

void Channel::Accept(std::shared_ptr<webrtc::DataChannel> ch) {
  const DesktopView view = cfg_.desktop ? cfg_.desktop() : DesktopView{};
  if (view.console_source) {
    log::Print("[CLIPBOARD] channel_rejected reason=console_source");
    (void)ch->Close();
    return;
  }
  auto w = Bind();
  if (!w) {
    log::Print("[CLIPBOARD] channel_rejected reason=no_watcher");
    (void)ch->Close();
    return;
  }
  if (view.control_disabled || view.retarget_fenced) {
    log::Print("[CLIPBOARD] channel_rejected reason=control_not_approved");
    (void)ch->Close();
    return;
  }
  if (closed_atomic_.load()) {
    (void)ch->Close();
    return;
  }
  bool taken = false;  // while one channel is current, the first keeps serving
  {
    std::lock_guard lock(mu_);
    if (!dc_) {
      dc_ = ch;
      taken = true;
    }
  }
  if (!taken) {
    (void)ch->Close();
    return;
  }
  SyncDesktopAllowed();
  std::weak_ptr<Channel> weak = weak_from_this();
  std::weak_ptr<webrtc::DataChannel> weak_ch = ch;
  auto cancel = w->Subscribe([weak, weak_ch](const Entry& e) {
    auto self = weak.lock();
    auto c = weak_ch.lock();
    if (self && c) self->SendChanged(c, e);
  });
  auto lock_cancel = w->SubscribeLocked([weak, weak_ch](bool locked) {
    auto self = weak.lock();
    auto c = weak_ch.lock();
    if (self && c && self->Current(c)) self->SendState(c, locked);
  });
  bool keep = false;
  {
    std::lock_guard lock(mu_);
    if (dc_ == ch && !closed_) {
      cancel_ = cancel;
      lock_cancel_ = lock_cancel;
      keep = true;
    }
  }
  if (!keep) {
    cancel();
    lock_cancel();
  }
  ch->OnOpen([weak, weak_ch] {
    auto self = weak.lock();
    auto c = weak_ch.lock();
    if (self && c) self->OnOpen(c);
  });
  ch->OnMessage([weak, weak_ch](bool, std::string_view bytes) {
    auto self = weak.lock();
    auto c = weak_ch.lock();
    if (self && c && self->Current(c)) self->HandleMessage(c, bytes);
  });
  ch->OnClose([weak, weak_ch] {
    auto self = weak.lock();
    auto c = weak_ch.lock();
    if (self && c) self->Detach(c);
  });
}

void Channel::OnOpen(const std::shared_ptr<webrtc::DataChannel>& ch) {
  if (!Current(ch)) return;
  auto w = Lookup();
  if (!w) return;
  json::Value hello = Header("clip_hello", *w);
  hello["caps"] = {{"text", true}, {"image", false}, {"files", false}};
  hello["limits"] = {{"text_bytes", kMaxText},
                     {"inline_text_bytes", kInlineText},
                     {"ring_entries", kHistoryEntries}};
  (void)SendFrame(ch, hello);
  const bool locked = w->Locked();
  SendState(ch, locked);
  if (locked) return;
  // The refresh may itself record an entry and send it through the
  // subscription first; the viewer can see the newest entry twice.
  w->Refresh();
  if (auto current = w->Current()) SendChanged(ch, *current);
}

void Channel::Detach(const std::shared_ptr<webrtc::DataChannel>& ch) {
  std::function<void()> cancel, lock_cancel;
  {
    std::lock_guard lock(mu_);
    if (dc_ != ch) return;
    dc_.reset();
    cancel = std::move(cancel_);
    lock_cancel = std::move(lock_cancel_);
  }
  if (cancel) cancel();
  if (lock_cancel) lock_cancel();
}

void Channel::Close() {
  std::shared_ptr<webrtc::DataChannel> ch;
  std::function<void()> cancel, lock_cancel;
  std::shared_ptr<Watcher> bound;
  closed_atomic_.store(true);
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ch = std::move(dc_);
    cancel = std::move(cancel_);
    lock_cancel = std::move(lock_cancel_);
    bound = bound_;
  }
  if (cancel) cancel();
  if (lock_cancel) lock_cancel();
  if (ch) (void)ch->Close();
  ClearAssemblies();
  get_active_.store(false);
  if (bound) bound->SetDesktopAllowed(false);
}

void Channel::SyncDesktopAllowed() {
  auto found = Lookup();
  std::shared_ptr<Watcher> w;
  {
    std::lock_guard lock(mu_);
    if (found) bound_ = found;
    w = found ? found : bound_;
  }
  if (!w) return;
  const DesktopView view = cfg_.desktop ? cfg_.desktop() : DesktopView{};
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
  }
  const bool admitted = !closed && !view.closed && !view.fail_closed && !view.console_source &&
                        view.ready && !view.locked;
  w->SetDesktopAllowed(admitted && found != nullptr);
}

void Channel::ResyncDesktop() {
  if (closed_atomic_.load()) return;
  SyncDesktopAllowed();
}

json::Value Channel::Header(std::string_view type, const Watcher& w) const {
  json::Value m = json::Value::object();
  m["type"] = type;
  m["session_id"] = w.SessionID();
  m["generation"] = cfg_.generation;
  return m;
}

Result<void> Channel::SendFrame(const std::shared_ptr<webrtc::DataChannel>& ch,
                                const json::Value& msg) {
  const std::string text = json::Write(msg);
  if (!ch || ch->ReadyState() != webrtc::ReadyState::kOpen) {
    log::Print("[CLIPBOARD] frame_dropped reason=channel_closed");
    return Fail(Error::New("clipboard: send closed"));
  }
  if (auto sent = ch->SendText(text); !sent) {
    log::Print("[CLIPBOARD] frame_dropped reason=send");
    return Fail(sent.error());
  }
  return {};
}

void Channel::SendState(const std::shared_ptr<webrtc::DataChannel>& ch, bool locked) {
  auto w = Lookup();
  if (!w) return;
  json::Value m = Header("clip_state", *w);
  m["locked"] = locked;
  (void)SendFrame(ch, m);
}

void Channel::SendChanged(const std::shared_ptr<webrtc::DataChannel>& ch, const Entry& e) {
  if (closed_atomic_.load()) return;
  auto w = Lookup();
  if (!w) return;
  json::Value m = Header("clip_changed", *w);
  m["seq"] = e.seq;
  m["origin"] = e.origin;
  m["kind"] = e.kind;
  m["ts"] = UnixMillis(e.ts);
  json::PutI64IfNotZero(m, "text_len", e.text_len);
  if (e.kind == "text" && !e.text.empty()) {
    if (e.text.size() <= kInlineText) {
      json::Value with = m;
      with["text"] = e.text;
      json::PutIfTrue(with, "truncated", e.truncated);
      json::PutIfNotEmpty(with, "sha256", e.sha256);
      if (json::Write(with).size() <= kInlineMessage) {
        (void)SendFrame(ch, with);
        return;
      }
    }
    m["truncated"] = true;
  } else {
    json::PutIfTrue(m, "truncated", e.truncated);
  }
  json::PutIfNotEmpty(m, "sha256", e.sha256);
  (void)SendFrame(ch, m);
}

void Channel::HandleMessage(const std::shared_ptr<webrtc::DataChannel>& ch,
                            std::string_view bytes) {
  if (bytes.size() > kMaxInbound) {
    log::Printf("[CLIPBOARD] frame_dropped reason=oversize bytes=%d", bytes.size());
    return;
  }
  auto parsed = json::Parse(bytes);
  if (!parsed || !parsed->is_object()) return;
  json::ObjectReader r(*parsed);
  const auto type = r.String("type");
  const auto session = r.String("session_id");
  const auto generation = r.U64("generation");
  if (!r.ok() || !type) return;
  auto w = Lookup();
  const DesktopView view = cfg_.desktop ? cfg_.desktop() : DesktopView{};
  if (!w || view.control_disabled || session.value_or("") != w->SessionID()) return;
  if (cfg_.generation != 0 && generation.value_or(0) != cfg_.generation) return;
  if (*type == "clip_get") {
    auto request_id = r.String("request_id");
    auto seq = r.U64("seq");
    if (!r.ok() || !request_id || !ValidRequestID(*request_id)) return;
    SendData(ch, *request_id, seq.value_or(0));
  } else if (*type == "clip_set") {
    HandleSet(ch, *parsed);
  } else if (*type == "clip_forget") {
    auto all = r.Bool("all");
    auto seq = r.U64("seq");
    if (!r.ok()) return;
    if (all.value_or(false)) {
      w->ForgetAll();
    } else if (seq.value_or(0) != 0) {
      w->Forget(*seq);
    }
  }
}

void Channel::SendDataError(const std::shared_ptr<webrtc::DataChannel>& ch, const Watcher& w,
                            const std::string& request_id, std::uint64_t seq,
                            std::string_view error) {
  json::Value m = Header("clip_data", w);
  m["request_id"] = request_id;
  m["seq"] = seq;
  m["total_bytes"] = 0;
  m["chunk_index"] = 0;
  m["chunk_count"] = 0;
  m["data"] = "";
  json::PutIfNotEmpty(m, "error", error);
  (void)SendFrame(ch, m);
}

void Channel::SendData(const std::shared_ptr<webrtc::DataChannel>& ch,
                       const std::string& request_id, std::uint64_t seq) {
  auto w = Lookup();
  if (!w) return;
  if (!w->Allowed()) {
    SendDataError(ch, *w, request_id, seq, "locked");
    return;
  }
  bool expected = false;
  if (!get_active_.compare_exchange_strong(expected, true)) {
    SendDataError(ch, *w, request_id, seq, "busy");
    return;
  }
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{get_active_};
  auto entry = w->Get(seq);
  if (!entry || entry->kind != "text" || entry->text.empty()) {
    SendDataError(ch, *w, request_id, seq, "");
    return;
  }
  const std::string& text = entry->text;
  const std::size_t count = (text.size() + kChunkBytes - 1) / kChunkBytes;
  for (std::size_t i = 0; i < count; ++i) {
    if (ch->BufferedAmount() > kMaxBacklog) {
      log::Print("[CLIPBOARD] transfer_abandoned reason=backpressure");
      SendDataError(ch, *w, request_id, seq, "busy");
      return;
    }
    json::Value m = Header("clip_data", *w);
    m["request_id"] = request_id;
    m["seq"] = entry->seq;
    m["total_bytes"] = text.size();
    m["chunk_index"] = i;
    m["chunk_count"] = count;
    const std::size_t begin = i * kChunkBytes;
    m["data"] = Base64StdEncode(std::string_view(text).substr(begin, kChunkBytes));
    if (json::Write(m).size() > kMaxChunkMessage) {
      log::Print("[CLIPBOARD] transfer_abandoned reason=chunk_cap");
      SendDataError(ch, *w, request_id, seq, "busy");
      return;
    }
    if (!SendFrame(ch, m)) {
      log::Print("[CLIPBOARD] transfer_abandoned reason=send");
      return;
    }
  }
}

void Channel::SendSetResult(const std::shared_ptr<webrtc::DataChannel>& ch,
                            const std::string& request_id, bool ok, std::uint64_t seq,
                            std::string_view error) {
  auto w = Lookup();
  if (!w) return;
  json::Value m = Header("clip_set_result", *w);
  m["request_id"] = request_id;
  m["ok"] = ok;
  json::PutU64IfNotZero(m, "seq", seq);
  json::PutIfNotEmpty(m, "error", error);
  (void)SendFrame(ch, m);
}

bool Channel::Paste(const json::Value& msg) {
  if (!cfg_.paste) return false;
  json::ObjectReader r(msg);
  PasteTarget target;
  target.monitor_id = r.I64("monitor_id");
  target.focus_request_id = r.String("focus_request_id");
  target.desktop_incarnation = r.String("desktop_incarnation");
  return cfg_.paste(target);
}

void Channel::HandleSet(const std::shared_ptr<webrtc::DataChannel>& ch, const json::Value& msg) {
  auto w = Lookup();
  if (!w) return;
  json::ObjectReader r(msg);
  const std::string request_id = r.String("request_id").value_or("");
  const std::string kind = r.String("kind").value_or("");
  const std::uint64_t from_seq = r.U64("from_seq").value_or(0);
  const std::int64_t chunk_count = r.I64("chunk_count").value_or(0);
  std::string then_paste = r.String("then_paste").value_or("");
  auto answer = [&](bool ok, std::uint64_t seq, std::string_view error) {
    SendSetResult(ch, request_id, ok, seq, error);
  };
  if (!r.ok()) return;  // undecodable: dropped
  if (!ValidRequestID(request_id)) {
    answer(false, 0, "busy");
    return;
  }
  if (cfg_.join_guard && cfg_.join_guard()) {
    std::unique_ptr<Timer> dead;
    {
      std::lock_guard lock(assembler_mu_);
      dead = DropAssemblyLocked(request_id);
    }
    if (dead) dead->Stop();
    answer(false, 0, "join_guard");
    return;
  }
  if (kind == "ring" && from_seq == 0 && chunk_count == 0) {
    if (then_paste == "ctrl_v") {
      if (!w->Allowed()) {
        answer(false, 0, "locked");
        return;
      }
      if (!Paste(msg)) {
        answer(false, 0, "unavailable");
        return;
      }
    }
    answer(true, 0, "");
    return;
  }
  std::string text;
  if (from_seq != 0) {
    auto entry = w->Get(from_seq);
    if (!entry || entry->kind != "text") {
      answer(false, 0, "stale");
      return;
    }
    text = std::move(entry->text);
  } else if (chunk_count > 0) {
    Assembled a = Assemble(ch, request_id, r);
    if (!a.error.empty()) {
      answer(false, 0, a.error);
      return;
    }
    if (!a.complete) return;
    text = std::move(a.text);
    then_paste = std::move(a.then_paste);
  } else {
    if (kind != "text") {
      answer(false, 0, "busy");
      return;
    }
    text = r.String("text").value_or("");
  }
  if (text.size() > kMaxText) {
    answer(false, 0, "too_large");
    return;
  }
  const bool paste = then_paste == "ctrl_v";
  if (paste && !w->Allowed()) {
    answer(false, 0, "locked");
    return;
  }
  auto count = w->Set(text);
  if (!count) {
    const Error& e = count.error();
    if (Is(e, ErrLocked())) {
      answer(false, 0, "locked");
    } else if (Is(e, ErrTooLarge())) {
      answer(false, 0, "too_large");
    } else if (Is(e, ErrClosed()) || Is(e, ErrTimeout())) {
      answer(false, 0, "stale");
    } else {
      answer(false, 0, "busy");
    }
    return;
  }
  if (paste && !Paste(msg)) {
    answer(false, *count, "unavailable");
    return;
  }
  answer(true, *count, "");
}

Channel::Assembled Channel::Assemble(const std::shared_ptr<webrtc::DataChannel>& ch,
                                     const std::string& request_id, json::ObjectReader& r) {
  Assembled out;
  const std::int64_t count = r.I64("chunk_count").value_or(0);
  const std::int64_t index = r.I64("chunk_index").value_or(0);
  if (count <= 0 || index < 0 || index >= count) {
    out.error = "busy";
    return out;
  }
  if (count > kMaxSetChunks) {
    out.error = "too_large";
    return out;
  }
  auto data = Base64StdDecode(r.String("data").value_or(""));
  if (!data) {
    out.error = "busy";
    return out;
  }
  const std::string then_paste = r.String("then_paste").value_or("");
  // One assembly at a time: a new request id ends the others.
  std::vector<std::string> evicted;
  std::vector<std::unique_ptr<Timer>> dead;  // stopped only once the lock is released
  {
    std::lock_guard lock(assembler_mu_);
    for (auto it = assemblies_.begin(); it != assemblies_.end();) {
      if (it->first != request_id) {
        evicted.push_back(it->first);
        dead.push_back(std::move(it->second.timer));
        it = assemblies_.erase(it);
      } else {
        ++it;
      }
    }
  }
  dead.clear();
  for (const auto& id : evicted) SendSetResult(ch, id, false, 0, "busy");

  // Declared before the lock so that it is destroyed (and waits for a
  // running expiry) after the lock is released.
  std::unique_ptr<Timer> dropped;
  std::lock_guard lock(assembler_mu_);
  auto it = assemblies_.find(request_id);
  if (it == assemblies_.end()) {
    Assembly a;
    a.chunks.resize(static_cast<std::size_t>(count));
    a.chunk_max = count;
    a.channel = ch;
    std::weak_ptr<Channel> weak = weak_from_this();
    a.timer = clock_.AfterFunc(kAssemblyDeadline, [weak, request_id] {
      if (auto self = weak.lock()) self->Expire(request_id);
    });
    it = assemblies_.emplace(request_id, std::move(a)).first;
  }
  Assembly& a = it->second;
  if (count != a.chunk_max || a.chunks[static_cast<std::size_t>(index)].has_value()) {
    dropped = DropAssemblyLocked(request_id);
    out.error = "busy";
    return out;
  }
  if (a.total + data->size() > kMaxText) {
    dropped = DropAssemblyLocked(request_id);
    out.error = "too_large";
    return out;
  }
  a.total += data->size();
  a.chunks[static_cast<std::size_t>(index)] = std::move(*data);
  ++a.count;
  a.then_paste = then_paste;
  if (a.count < a.chunk_max) return out;
  out.text.reserve(a.total);
  for (const auto& c : a.chunks) out.text += *c;
  out.then_paste = a.then_paste;
  out.complete = true;
  dropped = DropAssemblyLocked(request_id);
  return out;
}

void Channel::Expire(const std::string& request_id) {
  std::shared_ptr<webrtc::DataChannel> ch;
  {
    std::lock_guard lock(assembler_mu_);
    auto it = assemblies_.find(request_id);
    if (it == assemblies_.end()) return;
    ch = it->second.channel.lock();
    // Destroying the timer from its own callback does not wait for itself.
    assemblies_.erase(it);
  }
  log::Print("[CLIPBOARD] assembly_abandoned reason=idle_timeout");
  if (ch) SendSetResult(ch, request_id, false, 0, "busy");
}

std::unique_ptr<Timer> Channel::DropAssemblyLocked(const std::string& request_id) {
  auto it = assemblies_.find(request_id);
  if (it == assemblies_.end()) return nullptr;
  auto timer = std::move(it->second.timer);
  assemblies_.erase(it);
  return timer;
}

void Channel::ClearAssemblies() {
  std::map<std::string, Assembly> all;
  {
    std::lock_guard lock(assembler_mu_);
    all.swap(assemblies_);
  }
  for (auto& [id, a] : all) {
    if (a.timer) a.timer->Stop();
  }
}

}  // namespace qv::clipboard
