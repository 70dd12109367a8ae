#include "webrtc/monitors/monitor_service.h"

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/log.h"
#include "webrtc/codec/dimensions.h"
#include "webrtc/monitors/cursor.h"

namespace qv::webrtc {

MonitorService::MonitorService(MonitorsEnv env, std::optional<int> primary_monitor)
    : env_(std::move(env)),
      clock_(env_.clock ? *env_.clock : RealClock()),
      clocks_(clock_),
      producers_(env_.producers ? env_.producers : std::make_shared<ProducerCounts>()),
      pool_(env_.surface) {
  auto list = Enumerate();
  std::lock_guard lock(mu_);
  if (list) monitor_list_ = *list;
  const video::MonitorInfo* start =
      primary_monitor ? FindMonitor(monitor_list_, *primary_monitor) : StartMonitor(monitor_list_);
  if (start == nullptr && !primary_monitor) return;  // no monitor: ids 0, captured -1
  const int id = start ? start->id : *primary_monitor;
  active_id_ = captured_id_ = focused_id_ = input_id_ = id;
  if (start) {
    native_width_ = start->native_width;
    native_height_ = start->native_height;
  }
  topology_key_ = MonitorTopologyKey(monitor_list_);
}

MonitorService::~MonitorService() { Close(); }

Result<std::vector<video::MonitorInfo>> MonitorService::Enumerate() {
  if (!env_.enumerate) return Fail(Error::New("no monitor enumeration"));
  return env_.enumerate();
}

bool MonitorService::Handle(std::string_view type, const json::Value& msg) {
  json::ObjectReader r(msg);
  // Ids travel as JSON numbers: 2.7 is monitor 2, anything else reads as 0.
  auto id = [&] {
    auto it = msg.is_object() ? msg.find("monitor_id") : msg.end();
    if (it == msg.end() || !it->is_number()) return 0;
    const double d = it->get<double>();
    if (!(d > -2147483648.0 && d < 2147483648.0)) return 0;
    return static_cast<int>(d);
  };
  auto text = [&](const char* key) {
    auto it = msg.is_object() ? msg.find(key) : msg.end();
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (type == "get_monitors") {
    HandleGetMonitors();
  } else if (type == "monitor_focus") {
    HandleMonitorFocus(id(), text("request_id"), text("desktop_incarnation"));
  } else if (type == "select_monitor") {
    HandleSelectMonitor(id());
  } else if (type == "enable_monitor") {
    HandleEnableMonitor(id());
  } else if (type == "disable_monitor") {
    HandleDisableMonitor(id());
  } else if (type == "cursor_subscribe") {
    if (auto answer = CursorSubscribeAnswer(msg)) {
      {
        std::lock_guard lock(mu_);
        if (closed_) return true;
      }
      Send(*answer);
    }
  } else {
    return false;
  }
  return true;
}

void MonitorService::AnnounceMonitors() { HandleGetMonitors(); }

void MonitorService::AfterOpening() {
  int active = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    active = active_id_;
  }
  ReemitPrimaryReady(active);
  WarmAllMonitors();
  StartWatcher();
}

void MonitorService::HandleGetMonitors() {
  auto list = Enumerate();
  if (!list) {
    log::Printf("[MONITORS] Failed to enumerate monitors: %v", list.error());
    list = std::vector<video::MonitorInfo>{};
  }
  int focused = 0;
  {
    std::lock_guard lock(mu_);
    monitor_list_ = *list;
    focused = focused_id_;
  }
  auto ch = env_.control_reliable ? env_.control_reliable() : nullptr;
  if (!ch) return;
  if (auto ok = ch->Send(json::Write(MonitorsListMessage(focused, *list))); !ok) {
    log::Printf("[MONITORS] Failed to send monitors_list: %v", ok.error());
    return;
  }
  log::Printf("[MONITORS] Sent monitors_list with %d monitors", list->size());
}

// ---- Replies ------------------------------------------------------------------------------------

void MonitorService::Send(const json::Value& msg) {
  auto ch = env_.control_reliable ? env_.control_reliable() : nullptr;
  if (ch) (void)ch->Send(json::Write(msg));
}

void MonitorService::SendEnabled(int id, int w, int h) {
  Send(MonitorEnabledMessage(id, w, h));
  log::Printf("[MONITORS] Sent monitor_enabled: id=%d, %dx%d", id, w, h);
}

void MonitorService::SendDisabled(int id) {
  Send(MonitorDisabledMessage(id));
  log::Printf("[MONITORS] Sent monitor_disabled: id=%d", id);
}

void MonitorService::SendSelected(int id, int w, int h, SelectedSize kind) {
  Send(MonitorSelectedMessage(id, w, h, kind));
  log::Printf("[MONITORS] Sent monitor_selected: id=%d, %dx%d", id, w, h);
}

void MonitorService::SendSelectFailed(int id, std::string_view code, std::string_view detail) {
  Send(MonitorSelectFailedMessage(id, code, {}, detail));
}

void MonitorService::SendQualityApplied(int id, std::int64_t bps, int fps, double scale,
                                        const std::string& request_id,
                                        const std::string& connection_epoch,
                                        std::uint64_t revision) {
  QualityApplied q;
  q.monitor_id = id;
  q.bitrate_bps = bps;
  q.fps = fps;
  q.scale = scale;
  q.request_id = request_id;
  q.connection_epoch = connection_epoch;
  q.revision = revision;
  q.encoder.hardware_status.clear();
  int nw = 0, nh = 0;
  std::shared_ptr<video::Encoder> encoder;
  if (auto s = set_.Get(id)) {
    std::lock_guard lock(s->mu);
    nw = s->native_width;
    nh = s->native_height;
    encoder = s->encoder;
  } else {
    std::lock_guard lock(mu_);
    if (id == active_id_) {
      nw = native_width_;
      nh = native_height_;
      encoder = env_.primary ? env_.primary->Encoder() : nullptr;
    }
  }
  if (encoder) {
    if (env_.describe_encoder) {
      q.encoder = env_.describe_encoder(*encoder);
    } else {
      q.encoder.codec = encoder->GetCodec();
      q.encoder.hardware_status = "unknown";
    }
  }
  if (nw > 0 && nh > 0) {
    const auto size = EncodeDimensions(nw, nh, scale);
    q.width = size.width;
    q.height = size.height;
  }
  auto ch = env_.control_reliable ? env_.control_reliable() : nullptr;
  if (!ch) return;
  if (auto ok = ch->Send(json::Write(MonitorQualityAppliedMessage(q))); !ok) {
    log::Printf("[MONITORS] Failed to send monitor_quality_applied for %d: %v", id, ok.error());
    return;
  }
  log::Printf("[MONITORS] Sent monitor_quality_applied: id=%d, bitrate=%d kbps, fps=%d", id,
              bps / 1000, fps);
}

void MonitorService::ReemitPrimaryReady(int id) {
  int w = 0, h = 0;
  {
    std::lock_guard lock(mu_);
    w = native_width_;
    h = native_height_;
  }
  const StreamQuality q = env_.primary ? env_.primary->Quality() : StreamQuality{};
  SendSelected(id, w, h, SelectedSize::kNative);
  SendEnabled(id, w, h);
  SendQualityApplied(id, q.bitrate, q.fps, q.scale);
}

void MonitorService::PublishFocus() {
  if (!env_.set_focus_binding) return;
  env_.set_focus_binding(FocusBinding{.pending = focus_pending_,
                                      .pending_id = focus_pending_id_,
                                      .protocol_active = focus_protocol_active_,
                                      .focused_monitor = focused_id_,
                                      .token = focus_token_});
}

// ---- Watcher and reconcile ----------------------------------------------------------------------

void MonitorService::StartWatcher() {
  std::lock_guard lock(tasks_mu_);
  if (tasks_closed_ || watcher_.joinable()) return;  // one watcher per peer
  watcher_ = std::jthread([this](std::stop_token st) { WatchLoop(st); });
}

void MonitorService::WatchLoop(std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  while (true) {
    std::unique_lock lock(m);
    if (clock_.WaitFor(lock, cv, st, kMonitorWatchPeriod, [&] { return st.stop_requested(); })) {
      return;
    }
    lock.unlock();
    if (closed_atomic_.load()) return;
    ObserveTopology();
  }
}

bool MonitorService::ObserveTopology() {
  auto list = Enumerate();
  if (!list || list->empty()) return false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || MonitorTopologyKey(*list) == topology_key_) return false;
  }
  Reconcile();
  log::Print("[MONITORS] Authoritative monitor topology changed");
  HandleGetMonitors();
  if (env_.send_screen_info) env_.send_screen_info();
  return true;
}

void MonitorService::Reconcile() {
  auto list = Enumerate();
  if (!list || list->empty()) {
    log::Print("[MONITORS] Reconcile skipped: enumeration failed or empty");
    return;
  }
  std::lock_guard transition(transition_mu_);
  counters_.reconciles.fetch_add(1);
  std::vector<int> gone;
  std::vector<GeometryChange> changes;
  bool active_missing = false, focused_missing = false, changed = false;
  int fallback = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    monitor_list_ = *list;
    const std::string key = MonitorTopologyKey(*list);
    changed = key != topology_key_;
    for (const auto& [id, s] : set_.Snapshot()) {
      std::lock_guard slock(s->mu);
      if (s->active && !FindMonitor(*list, id)) gone.push_back(id);
    }
    focused_missing = FindMonitor(*list, focused_id_) == nullptr;
    if (focused_missing) input_binding_blocked_ = true;
    active_missing = FindMonitor(*list, active_id_) == nullptr;
    if (active_missing) fallback = StartMonitor(*list)->id;
    if (changed) {
      topology_key_ = key;
      ++topology_revision_;
      changes = PlanGeometryLocked(*list);
      if (!changes.empty()) input_binding_blocked_ = true;
    }
  }
  ApplyGeometry(changes);
  if (changed && !focused_missing && !changes.empty()) {
    int focused = 0;
    std::string token;
    {
      std::lock_guard lock(mu_);
      focused = focused_id_;
      token = focus_token_;
    }
    if (BindSelectedMonitorInput(focused, token)) {
      std::lock_guard lock(mu_);
      input_binding_blocked_ = false;
    }
  }
  for (int id : gone) {
    log::Printf("[MONITORS] Monitor %d left the desktop, disabling its stream", id);
    DisableAdmitted(id);
  }
  if (active_missing) {
    log::Printf("[MONITORS] Captured monitor removed, rebuilding primary on %d", fallback);
    if (set_.IsClosed()) return;
    if (set_.Get(fallback)) DisableAdmitted(fallback);
    SelectAdmitted(fallback);
    return;
  }
  if (focused_missing) {
    {
      std::lock_guard lock(mu_);
      if (focus_pending_ && !FindMonitor(*list, focus_pending_id_)) {
        focus_pending_ = false;
        focus_pending_id_ = 0;
        focus_request_id_.clear();
      }
      if (!FindMonitor(*list, focused_id_)) {
        input_binding_blocked_ = true;
        focus_token_.clear();
        PublishFocus();
      }
    }
    // Held keys and buttons belong to a display that is gone.
    if (env_.rebind_input) {
      env_.rebind_input([](input::Controller&) -> Result<void> {
        return Fail(Error::New("focused monitor removed"));
      });
    }
    HandleGetMonitors();
  }
}

// ---- Close and observation ----------------------------------------------------------------------

void MonitorService::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    closed_atomic_.store(true);
  }
  std::jthread watcher;
  {
    std::lock_guard lock(tasks_mu_);
    watcher = std::move(watcher_);
  }
  if (watcher.joinable()) {
    watcher.request_stop();
    watcher.join();
  }
  std::lock_guard transition(transition_mu_);
  auto streams = set_.Close();
  set_.WaitPrepared();
  for (auto& s : streams) {
    auto sealed = s->owner.Seal();
    DrainRuns(s->owner, std::move(sealed.draining));
    ReleaseStreamMedia(*s);
  }
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks_closed_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
  clocks_.RetireAll();
}

int MonitorService::active_monitor() const {
  std::lock_guard lock(mu_);
  return active_id_;
}

int MonitorService::focused_monitor() const {
  std::lock_guard lock(mu_);
  return focused_id_;
}

std::vector<int> MonitorService::StreamIds() const {
  std::vector<int> ids;
  for (const auto& [id, s] : set_.Snapshot()) ids.push_back(id);
  return ids;
}

std::vector<video::MonitorInfo> MonitorService::monitor_list() const {
  std::lock_guard lock(mu_);
  return monitor_list_;
}

std::pair<int, int> MonitorService::primary_native_size() const {
  std::lock_guard lock(mu_);
  return {native_width_, native_height_};
}

}  // namespace qv::webrtc
