#include "platform/input/recording_event_poster.h"

#include "core/format.h"

namespace qv::platform {

std::string DescribePostedEvent(const PostedEvent& e) {
  using K = PostedEvent::Kind;
  switch (e.kind) {
    case K::kKey:
      return Sprintf("key 0x%x %s mods=%d", e.keysym, e.down ? "down" : "up", e.modifiers);
    case K::kType:
      return Sprintf("type 0x%x", e.keysym);
    case K::kButton:
      return Sprintf("button %d %s", e.button, e.down ? "down" : "up");
    case K::kMove:
      return Sprintf("move %d,%d", e.x, e.y);
    case K::kReleaseModifiers:
      return "release modifiers";
  }
  return "?";
}

void RecordingEventPoster::FailWith(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  failure_ = std::move(text);
}

void RecordingEventPoster::SetReady(bool ready) {
  std::lock_guard lock(mu_);
  ready_ = ready;
}

void RecordingEventPoster::SetModifiersDown(unsigned bits) {
  std::lock_guard lock(mu_);
  modifiers_ = bits;
}

void RecordingEventPoster::SetPointer(PointerLocation at) {
  std::lock_guard lock(mu_);
  pointer_ = at;
}

std::vector<PostedEvent> RecordingEventPoster::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(events_, {});
}

std::vector<PostedEvent> RecordingEventPoster::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

int RecordingEventPoster::ready_calls() const {
  std::lock_guard lock(mu_);
  return ready_calls_;
}

bool RecordingEventPoster::Ready() {
  std::lock_guard lock(mu_);
  ++ready_calls_;
  return ready_;
}

Result<void> RecordingEventPoster::RecordLocked(PostedEvent e) {
  if (failure_) return Fail(Error::New(*failure_));
  if (e.kind == PostedEvent::Kind::kMove) pointer_ = {e.x, e.y};
  events_.push_back(e);
  return {};
}

Result<void> RecordingEventPoster::Key(std::uint32_t keysym, bool down, unsigned add_modifiers) {
  std::lock_guard lock(mu_);
  return RecordLocked({.kind = PostedEvent::Kind::kKey,
                       .keysym = keysym,
                       .down = down,
                       .modifiers = down ? add_modifiers & ~modifiers_ : 0u});
}

Result<void> RecordingEventPoster::Type(std::uint32_t keysym) {
  std::lock_guard lock(mu_);
  return RecordLocked({.kind = PostedEvent::Kind::kType, .keysym = keysym});
}

Result<void> RecordingEventPoster::Button(unsigned button, bool down) {
  std::lock_guard lock(mu_);
  return RecordLocked({.kind = PostedEvent::Kind::kButton, .down = down, .button = button});
}

Result<void> RecordingEventPoster::MoveTo(int x, int y) {
  std::lock_guard lock(mu_);
  return RecordLocked({.kind = PostedEvent::Kind::kMove, .x = x, .y = y});
}

Result<PointerLocation> RecordingEventPoster::Pointer() {
  std::lock_guard lock(mu_);
  if (failure_) return Fail(Error::New(*failure_));
  return pointer_;
}

Result<unsigned> RecordingEventPoster::ModifiersDown() {
  std::lock_guard lock(mu_);
  if (failure_) return Fail(Error::New(*failure_));
  return modifiers_;
}

Result<void> RecordingEventPoster::ReleaseModifiers() {
  std::lock_guard lock(mu_);
  auto r = RecordLocked({.kind = PostedEvent::Kind::kReleaseModifiers});
  if (r) modifiers_ = 0;
  return r;
}

}  // namespace qv::platform
