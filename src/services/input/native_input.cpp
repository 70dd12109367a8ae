#include "services/input/native_input.h"

#include <array>

#include "core/log.h"

namespace qv::input {

NativeInput::NativeInput(platform::EventPoster& poster, platform::DisplayList& displays,
                         Clock& clock, NativeInputOptions options)
    : poster_(poster), displays_(displays), clock_(clock), options_(options) {}

NativeInput::~NativeInput() {
  Loop poller;
  {
    std::lock_guard lock(observer_mu_);
    refs_ = 0;
    poller = std::move(poller_);
  }
  poller.Close();
}

bool NativeInput::Ready() {
  std::lock_guard lock(ready_mu_);
  const auto now = clock_.Monotonic();
  if (ready_at_ != Clock::MonoTime{} && now - ready_at_ < options_.ready_ttl) return ready_;
  ready_ = poster_.Ready();
  ready_at_ = now;
  return ready_;
}

std::optional<std::vector<platform::NativeMonitor>> NativeInput::ListMonitors() {
  std::vector<platform::NativeMonitor> list;
  std::array<char, 256> error{};
  if (displays_.Enumerate(list, error) != 0) {
    // No displays is an answer of its own: a count of zero.
    if (std::string_view(error.data()).starts_with("no_displays")) return list;
    return std::nullopt;
  }
  return list;
}

void NativeInput::StoreGeometryLocked(const platform::NativeMonitor& m) {
  const double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
  active_.display_id = m.display_id;
  active_.origin_x = m.origin_x;
  active_.origin_y = m.origin_y;
  active_.scale = scale;
  active_.native_width = static_cast<int>(m.width * scale);
  active_.native_height = static_cast<int>(m.height * scale);
}

bool NativeInput::LoadMonitor(std::uint32_t display_id) {
  auto list = ListMonitors();
  std::lock_guard lock(geometry_mu_);
  if (list) {
    monitors_ = *list;
    listed_ = true;
  }
  for (const auto& m : monitors_) {
    if (m.display_id != display_id || m.width <= 0 || m.height <= 0) continue;
    StoreGeometryLocked(m);
    log::Printf("[INPUT] SetActiveMonitor: displayID=%d, origin=(%d,%d), size=%dx%d, scale=%.1f",
                display_id, active_.origin_x, active_.origin_y, active_.native_width,
                active_.native_height, active_.scale);
    return true;
  }
  log::Printf("[INPUT] SetActiveMonitor: displayID=%d NOT FOUND", display_id);
  return false;
}

ActiveGeometry NativeInput::Active() const {
  std::lock_guard lock(geometry_mu_);
  return active_;
}

std::vector<platform::NativeMonitor> NativeInput::Monitors() {
  {
    std::lock_guard lock(geometry_mu_);
    if (listed_) return monitors_;
  }
  auto list = ListMonitors();
  std::lock_guard lock(geometry_mu_);
  if (list && !listed_) {
    monitors_ = std::move(*list);
    listed_ = true;
  }
  return monitors_;
}

void NativeInput::StartPolling() {
  std::lock_guard lock(observer_mu_);
  if (refs_ > 0) {
    ++refs_;
    return;
  }
  refs_ = 1;
  poller_ = StartLoop([this](std::stop_token st) {
    log::Print("[INPUT] Starting monitor polling thread");
    while (!st.stop_requested()) {
      PollOnce();
      if (!clock_.SleepFor(options_.poll_interval, st)) break;
    }
  });
  log::Print("[INPUT] Started display polling thread");
}

void NativeInput::StopPolling() {
  Loop stopping;
  {
    std::lock_guard lock(observer_mu_);
    if (refs_ == 0) return;
    if (--refs_ > 0) return;
    stopping = std::move(poller_);
  }
  // Joined outside the mutex: the thread's last step may be under way.
  stopping.Close();
}

int NativeInput::polling_refs() const {
  std::lock_guard lock(observer_mu_);
  return refs_;
}

void NativeInput::PollOnce() {
  std::lock_guard poll_lock(poll_mu_);
  auto list = ListMonitors();
  if (!list) return;  // the server did not answer: nothing is known
  // Whether a count was seen is kept apart from the count, so that
  // displays coming back after a count of zero are a change too.
  const std::size_t count = list->size();
  if (!count_seen_) {
    count_seen_ = true;
    last_count_ = count;
  } else if (count != last_count_) {
    log::Printf("[INPUT] Monitor count changed: %d -> %d", last_count_, count);
    last_count_ = count;
    monitors_changed_.store(true);
  }
  std::lock_guard lock(geometry_mu_);
  monitors_ = *list;
  listed_ = true;
  if (active_.display_id == 0) return;
  const platform::NativeMonitor* found = nullptr;
  for (const auto& m : *list) {
    if (m.display_id == active_.display_id && m.width > 0 && m.height > 0) found = &m;
  }
  if (found == nullptr) {
    log::Printf("[INPUT] Active monitor %d was removed!", active_.display_id);
    active_removed_.store(true);
    active_.display_id = 0;
    return;
  }
  const double scale = found->scale_factor > 0 ? found->scale_factor : 1.0;
  const bool same_size = static_cast<int>(found->width * scale) == active_.native_width &&
                         static_cast<int>(found->height * scale) == active_.native_height;
  if (found->origin_x == active_.origin_x && found->origin_y == active_.origin_y &&
      scale == active_.scale && same_size) {
    return;
  }
  log::Printf("[INPUT] Monitor geometry changed: origin=(%d,%d)->(%d,%d) scale=%.1f->%.1f",
              active_.origin_x, active_.origin_y, found->origin_x, found->origin_y, active_.scale,
              scale);
  StoreGeometryLocked(*found);
}

}  // namespace qv::input
