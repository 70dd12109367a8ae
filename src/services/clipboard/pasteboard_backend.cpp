#include "services/clipboard/pasteboard_backend.h"

#include <utility>

#include "core/log.h"
#include "services/clipboard/concealed.h"
#include "services/clipboard/errors.h"

namespace qv::clipboard {

PasteboardBackend::PasteboardBackend(Watcher& watcher, PlatformDeps deps)
    : w_(watcher), deps_(deps) {}

PasteboardBackend::~PasteboardBackend() {
  Stop();
  loop_.Close();
}

std::optional<bool> PasteboardBackend::LockedSeam() {
  if (deps_.lock_source == nullptr) {
    std::lock_guard lock(mu_);
    if (!no_lock_source_logged_) {
      no_lock_source_logged_ = true;
      log::Print("[CLIPBOARD] lock_source reason=none locked=false");
    }
    return false;
  }
  return deps_.lock_source->Locked();
}

bool PasteboardBackend::Active() {
  std::lock_guard lock(mu_);
  return started_ && !stopped_;
}

void PasteboardBackend::NoteCount(std::uint64_t count) {
  std::lock_guard lock(mu_);
  last_change_ = count;
  have_last_ = true;
}

Result<void> PasteboardBackend::Start() {
  {
    std::lock_guard lock(wake_->mu);
    if (wake_->stopping) return Fail(ErrClosed());
  }
  w_.SetSessionLocked(true);
  {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  if (auto locked = LockedSeam()) {
    w_.SetSessionLocked(*locked);
    log::Printf("[CLIPBOARD] lock_witness reason=initial locked=%t", *locked);
  } else {
    log::Print("[CLIPBOARD] lock_witness reason=unknown fail_closed=true");
  }
  const std::uint64_t id = deps_.pasteboard->AddChangeListener([wake = wake_] {
    {
      std::lock_guard lock(wake->mu);
      wake->wake = true;
    }
    wake->cv.notify_all();
  });
  {
    std::lock_guard lock(mu_);
    change_listener_ = id;
  }
  loop_ = StartLoop([this](std::stop_token st) { PollLoop(st); });
  log::Print("[CLIPBOARD] listener_started");
  return {};
}

Result<void> PasteboardBackend::Stop() {
  // Our listener leaves the pasteboard here; the poll step in progress, if
  // any, is the last to read it.
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = std::exchange(change_listener_, 0);
  }
  if (id != 0) deps_.pasteboard->RemoveChangeListener(id);
  {
    std::lock_guard lock(wake_->mu);
    wake_->stopping = true;
  }
  wake_->cv.notify_all();
  std::lock_guard lock(mu_);
  stopped_ = true;
  return {};
}

void PasteboardBackend::PollLoop(std::stop_token st) {
  poll_thread_.store(std::this_thread::get_id());
  Clock& clock = w_.clock();
  for (;;) {
    PollStep();
    std::unique_lock lock(wake_->mu);
    // The poll period, cut short by a change notice from the pasteboard.
    WaitFor(clock, lock, wake_->cv, st, deps_.poll_period,
            [&] { return wake_->wake || wake_->stopping; });
    wake_->wake = false;
    if (wake_->stopping || st.stop_requested()) break;
  }
  log::Print("[CLIPBOARD] watch_loop_exit reason=stop");
}

void PasteboardBackend::PollStep() {
  {
    std::lock_guard lock(wake_->mu);
    if (wake_->stopping) return;
  }
  std::unique_lock backend(backend_mu_);
  if (!Active()) return;
  const auto locked = LockedSeam();
  w_.SetSessionLocked(locked.value_or(true));
  if (!w_.Allowed()) return;
  const std::int64_t raw = deps_.pasteboard->ChangeCount();
  if (raw < 0) {
    log::Print("[CLIPBOARD] read_skipped reason=change_count_unavailable");
    return;
  }
  const auto count = static_cast<std::uint64_t>(raw);
  {
    std::lock_guard lock(mu_);
    if (have_last_ && count == last_change_) return;
  }
  bool own = false;
  {
    std::lock_guard lock(mu_);
    own = count == own_change_;
  }
  if (own || count == w_.OwnSeq()) {
    NoteCount(count);
    return;
  }
  auto entry = ReadEntry();
  if (!entry) {
    if (Is(entry.error(), ErrOwnEcho())) {
      NoteCount(count);
    } else if (!Is(entry.error(), ErrLocked()) && !Is(entry.error(), ErrClosed())) {
      log::Printf("[CLIPBOARD] read_skipped reason=%s", Reason(entry.error()));
    }
    return;
  }
  NoteCount(count);
  backend.unlock();
  w_.Record(std::move(*entry));
}

Result<Entry> PasteboardBackend::ReadNow() {
  std::lock_guard backend(backend_mu_);
  if (!Active()) return Fail(ErrLocked());
  const auto locked = LockedSeam();
  if (!locked || *locked) {
    w_.SetSessionLocked(true);
    return Fail(ErrLocked());
  }
  w_.SetSessionLocked(false);
  if (!w_.Allowed()) return Fail(ErrLocked());
  const std::int64_t raw = deps_.pasteboard->ChangeCount();
  if (raw < 0) return Fail(ErrReadUnavailable());
  const auto count = static_cast<std::uint64_t>(raw);
  {
    std::lock_guard lock(mu_);
    if (count == own_change_ || (have_last_ && count == last_change_)) return Fail(ErrOwnEcho());
  }
  if (count == w_.OwnSeq()) return Fail(ErrOwnEcho());
  auto entry = ReadEntry();
  if (!entry) {
    if (Is(entry.error(), ErrOwnEcho())) NoteCount(count);
    return entry;
  }
  NoteCount(count);
  return entry;
}

Result<Entry> PasteboardBackend::ReadEntry() {
  platform::Pasteboard& board = *deps_.pasteboard;
  if (board.HasPrivate() == 1) return Fail(ErrOwnEcho());
  std::string text;
  bool truncated = false;
  const int r = board.ReadText(text, truncated, kNativeReadLimit);
  if (r != platform::kReadText && r != platform::kReadNoText) return Fail(ErrReadUnavailable());
  Entry e;
  e.origin = "host";
  e.ts = w_.clock().Now();
  if (r == platform::kReadText) {
    const bool longer = text.size() > kMaxText;
    if (longer) {
      // Cut on a character boundary.
      std::size_t cut = kMaxText;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text.resize(cut);
    }
    e.kind = "text";
    e.text_len = RuneCount(text);
    e.text = std::move(text);
    e.truncated = truncated || longer;
  } else {
    e.kind = board.HasContent() == 1 ? "other" : "unavailable";
  }
  return e;
}

Result<std::uint64_t> PasteboardBackend::Write(std::string_view text) {
  std::lock_guard backend(backend_mu_);
  if (!Active()) return Fail(ErrLocked());
  const auto locked = LockedSeam();
  if (!locked || *locked) {
    w_.SetSessionLocked(true);
    return Fail(ErrLocked());
  }
  w_.SetSessionLocked(false);
  if (!w_.Allowed()) return Fail(ErrLocked());
  bool marker_failed = false;
  const int r = deps_.pasteboard->WriteText(text, marker_failed);
  if (marker_failed) log::Print("[CLIPBOARD] write_marker reason=transient_unavailable");
  if (r != platform::kWriteOk) return Fail(ErrWriteFailed());
  const std::int64_t raw = deps_.pasteboard->ChangeCount();
  if (raw < 0) return Fail(ErrChangeCountUnavailable());
  const auto count = static_cast<std::uint64_t>(raw);
  std::lock_guard lock(mu_);
  own_change_ = last_change_ = count;
  have_last_ = true;
  return count;
}

Result<std::uint64_t> SetConcealedText(platform::Pasteboard& board, std::string_view text) {
  const std::int64_t r = board.WriteConcealed(text);
  if (r < 0) return Fail(ErrWriteFailed());
  return static_cast<std::uint64_t>(r);
}

bool ClearIfUnchanged(platform::Pasteboard& board, std::uint64_t count) {
  return board.ClearIfUnchanged(static_cast<std::int64_t>(count)) == 1;
}

}  // namespace qv::clipboard
