#include "services/clipboard/watcher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <thread>

#include "core/log.h"
#include "services/clipboard/errors.h"
#include "services/clipboard/pasteboard_backend.h"

namespace qv::clipboard {

std::string TextHash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::int64_t RuneCount(std::string_view text) {
  std::int64_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = b0 < 0x80             ? 1
                      : (b0 & 0xE0) == 0xC0 ? 2
                      : (b0 & 0xF0) == 0xE0 ? 3
                      : (b0 & 0xF8) == 0xF0 ? 4
                                            : 0;
    // An invalid sequence counts one per byte.
    if (len == 0 || i + len > text.size() || !platform::ValidUtf8(text.substr(i, len))) len = 1;
    i += len;
    ++n;
  }
  return n;
}

Watcher::Watcher(Clock& clock, WatcherOptions options)
    : clock_(clock),
      session_id_(std::move(options.session_id)),
      listener_(std::move(options.listener)),
      broker_lock_witness_(options.broker_lock_witness),
      require_unlock_(options.require_unlock),
      lock_probe_(std::move(options.lock_probe)) {}

std::shared_ptr<Watcher> Watcher::New(Clock& clock, WatcherOptions options, PlatformDeps deps) {
  auto set_text = std::move(options.set_text);
  auto start = std::move(options.start);
  // Listeners run on the watcher's own threads and may hold the last
  // reference for a moment (a channel of a peer that just went); a watcher
  // cannot end its own threads from one of them, so its destruction moves
  // to a thread of its own then.
  std::shared_ptr<Watcher> w(new Watcher(clock, std::move(options)), [](Watcher* dying) {
    if (dying->OnOwnThread()) {
      std::thread([dying] { delete dying; }).detach();
    } else {
      delete dying;
    }
  });
  if (deps.pasteboard != nullptr) {
    w->backend_ = std::make_unique<PasteboardBackend>(*w, deps);
    auto* b = w->backend_.get();
    w->start_ = [b] { return b->Start(); };
    w->stop_ = [b] { return b->Stop(); };
    w->read_now_ = [b] { return b->ReadNow(); };
    w->set_text_ = [b](std::string_view text) { return b->Write(text); };
  }
  if (set_text) w->set_text_ = std::move(set_text);
  if (start) w->start_ = std::move(start);
  return w;
}

Watcher::~Watcher() {
  Close();
  tasks_.Close();
  Loop repoll;
  {
    std::lock_guard lock(mu_);
    repoll = std::move(repoll_);
  }
  repoll.Close();
  backend_.reset();
}

Result<void> Watcher::Start() {
  std::function<Result<void>()> start;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrClosed());
    if (started_) return {};
    if (!start_) return Fail(ErrUnsupported());
    started_ = true;
    start = start_;
  }
  tasks_.Post([this, start] {
    if (auto ok = start(); !ok) {
      log::Printf("[CLIPBOARD] listener_unavailable reason=%s", Reason(ok.error()));
      std::lock_guard lock(mu_);
      started_ = false;
      return;
    }
    SeedLockState();
    if (Allowed()) Refresh();
  });
  return {};
}

Result<void> Watcher::Close() {
  std::function<Result<void>()> stop;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    entries_.clear();
    total_ = 0;
    listener_ = nullptr;
    listeners_.clear();
    lock_listeners_.clear();
    stop = stop_;
  }
  repoll_cv_.notify_all();
  if (stop) return stop();
  return {};
}

void Watcher::SetListener(Listener listener) {
  std::lock_guard lock(mu_);
  if (!closed_) listener_ = std::move(listener);
}

std::function<void()> Watcher::Subscribe(Listener listener) {
  std::lock_guard lock(mu_);
  if (closed_) return [] {};
  const std::uint64_t id = ++listener_id_;
  listeners_[id] = std::move(listener);
  std::weak_ptr<Watcher> weak = weak_from_this();
  return [weak, id] {
    if (auto w = weak.lock()) {
      std::lock_guard lock(w->mu_);
      w->listeners_.erase(id);
    }
  };
}

std::function<void()> Watcher::SubscribeLocked(LockListener listener) {
  std::lock_guard lock(mu_);
  if (closed_) return [] {};
  const std::uint64_t id = ++lock_listener_id_;
  lock_listeners_[id] = std::move(listener);
  std::weak_ptr<Watcher> weak = weak_from_this();
  return [weak, id] {
    if (auto w = weak.lock()) {
      std::lock_guard lock(w->mu_);
      w->lock_listeners_.erase(id);
    }
  };
}

bool Watcher::AllowedLocked() const {
  return desktop_allowed_ && !session_locked_ && !lock_witness_fail_closed_ &&
         !(lock_witness_registered_ && !lock_state_known_ && !broker_lock_witness_) &&
         !(require_unlock_ && !unlock_seen_) && !closed_;
}

bool Watcher::Allowed() const {
  std::lock_guard lock(mu_);
  return AllowedLocked();
}

void Watcher::ChangeGate(const std::function<void()>& change) {
  std::vector<LockListener> listeners;
  bool before = false, after = false;
  {
    std::lock_guard lock(mu_);
    before = AllowedLocked();
    change();
    after = AllowedLocked();
    if (before == after) return;
    for (const auto& [id, fn] : lock_listeners_) listeners.push_back(fn);
  }
  if (!before && after) tasks_.Post([this] { Refresh(); });
  for (const auto& fn : listeners) fn(!after);
}

void Watcher::SetDesktopAllowed(bool allowed) {
  ChangeGate([&] { desktop_allowed_ = allowed; });
}

void Watcher::RecordLockWitnessRegistration(bool registered) {
  ChangeGate([&] {
    lock_witness_known_ = true;
    lock_witness_registered_ = registered;
    lock_witness_fail_closed_ = !registered && !broker_lock_witness_;
  });
}

void Watcher::SetBrokerLockWitness(bool witness) {
  ChangeGate([&] {
    broker_lock_witness_ = witness;
    if (lock_witness_known_)
      lock_witness_fail_closed_ = lock_witness_registered_ ? false : !witness;
  });
}

bool Watcher::BrokerLockWitness() const {
  std::lock_guard lock(mu_);
  return broker_lock_witness_;
}

void Watcher::ApplyLockReading(bool locked, bool from_probe,
                               std::optional<std::uint64_t> expected_seq) {
  ChangeGate([&] {
    if (expected_seq) {
      // A newer reading arrived while the probe ran: this one is stale.
      if (lock_seq_ != *expected_seq) return;
    } else if (!from_probe) {
      ++lock_seq_;
    }
    seeded_locked_ = locked && from_probe;
    lock_state_known_ = true;
    if (!locked) unlock_seen_ = true;
    session_locked_ = locked;
  });
}

void Watcher::NoteUnlocked() { ApplyLockReading(false, false, std::nullopt); }

void Watcher::SetSessionLocked(bool locked) {
  ApplyLockReading(locked, false, std::nullopt);
  if (locked) StartLockRepoll();
}

void Watcher::SeedLockState() {
  LockProbe probe;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    if (!lock_probe_ || lock_state_known_) return;
    probe = lock_probe_;
    seq = lock_seq_;
  }
  const auto [locked, ok] = probe();
  if (ok) {
    {
      std::lock_guard lock(mu_);
      if (lock_state_known_) return;
    }
    ApplyLockReading(locked, true, seq);
  } else {
    log::Print("[CLIPBOARD] lock_state reason=unreadable fail_closed=true");
    std::lock_guard lock(mu_);
    seeded_locked_ = !lock_state_known_;
  }
  StartLockRepoll();
}

bool Watcher::RepollWantedLocked() const {
  return seeded_locked_ || session_locked_ || (require_unlock_ && !unlock_seen_);
}

void Watcher::StartLockRepoll() {
  std::lock_guard lock(mu_);
  if (polling_ || closed_ || !lock_probe_ || !RepollWantedLocked()) return;
  polling_ = true;
  repoll_ = StartLoop([this](std::stop_token st) { RepollLoop(st); });
}

bool Watcher::OnOwnThread() const {
  const auto self = std::this_thread::get_id();
  return tasks_.IsCurrent() || repoll_thread_.load() == self ||
         (backend_ && backend_->OnPollThread());
}

void Watcher::RepollLoop(std::stop_token st) {
  repoll_thread_.store(std::this_thread::get_id());
  for (;;) {
    if (!clock_.SleepFor(kLockRepollPeriod, st)) break;
    LockProbe probe;
    std::uint64_t seq = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_ || !lock_probe_ || !RepollWantedLocked()) break;
      probe = lock_probe_;
      seq = lock_seq_;
    }
    const auto [locked, ok] = probe();
    if (ok && !locked) ApplyLockReading(false, true, seq);
  }
  std::lock_guard lock(mu_);
  polling_ = false;
}

void Watcher::Refresh() {
  std::function<Result<Entry>()> read;
  {
    std::lock_guard lock(mu_);
    read = read_now_;
  }
  if (!read) return;
  auto entry = read();
  if (entry) {
    Record(std::move(*entry));
    return;
  }
  const Error& e = entry.error();
  if (Is(e, ErrLocked()) || Is(e, ErrClosed()) || Is(e, ErrTimeout()) || Is(e, ErrOwnEcho())) {
    return;
  }
  log::Printf("[CLIPBOARD] read_skipped reason=%s", Reason(e));
}

void Watcher::Record(Entry entry) {
  Listener single;
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (entry.ts == Clock::WallTime{}) entry.ts = clock_.Now();
    if (entry.kind == "text") {
      if (entry.sha256.empty()) entry.sha256 = TextHash(entry.text);
      if (entry.text_len == 0) entry.text_len = static_cast<std::int64_t>(entry.text.size());
    }
    if (!entries_.empty()) {
      const Entry& newest = entries_.front();
      if (newest.kind == "text" && entry.kind == "text" && newest.text_len == entry.text_len &&
          newest.sha256 == entry.sha256 && newest.origin == entry.origin) {
        return;
      }
    }
    entry.seq = ++next_seq_;
    if (entry.kind == "text") total_ += entry.text.size();
    entries_.insert(entries_.begin(), entry);
    while (entries_.size() > kHistoryEntries || (total_ > kHistoryBytes && entries_.size() > 1)) {
      const Entry& oldest = entries_.back();
      if (oldest.kind == "text") total_ -= oldest.text.size();
      entries_.pop_back();
    }
    single = listener_;
    for (const auto& [id, fn] : listeners_) listeners.push_back(fn);
  }
  if (single) single(entry);
  for (const auto& fn : listeners) fn(entry);
}

std::optional<Entry> Watcher::Current() const {
  std::lock_guard lock(mu_);
  if (entries_.empty()) return std::nullopt;
  return entries_.front();
}

std::optional<Entry> Watcher::Get(std::uint64_t seq) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e.seq == seq) return e;
  }
  return std::nullopt;
}

std::size_t Watcher::Len() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void Watcher::Forget(std::uint64_t seq) {
  std::lock_guard lock(mu_);
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.seq == seq; });
  if (it == entries_.end()) return;
  if (it->kind == "text") total_ -= it->text.size();
  entries_.erase(it);
}

void Watcher::ForgetAll() {
  std::lock_guard lock(mu_);
  entries_.clear();
  total_ = 0;
}

void Watcher::MarkOwnWrite(std::uint64_t change_count) {
  std::lock_guard lock(mu_);
  own_seq_ = change_count;
}

std::uint64_t Watcher::OwnSeq() const {
  std::lock_guard lock(mu_);
  return own_seq_;
}

Result<std::uint64_t> Watcher::Set(std::string_view text) {
  if (text.size() > kMaxText) return Fail(ErrTooLarge());
  std::function<Result<std::uint64_t>(std::string_view)> set_text;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrClosed());
    if (!AllowedLocked()) return Fail(ErrLocked());
    if (!set_text_) return Fail(ErrUnsupported());
    set_text = set_text_;
  }
  auto count = set_text(text);
  if (!count) return Fail(count.error());
  MarkOwnWrite(*count);
  if (!text.empty()) {
    Entry e;
    e.origin = "admin";
    e.kind = "text";
    e.text = std::string(text);
    e.text_len = static_cast<std::int64_t>(text.size());
    e.ts = clock_.Now();
    Record(std::move(e));
  }
  return *count;
}

}  // namespace qv::clipboard
