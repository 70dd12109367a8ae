#include "session/session.h"

#include <chrono>
#include <utility>

#include "core/log.h"
#include "session/monitors.h"
#include "webrtc/hostauth/host_auth_peer.h"
#include "webrtc/icepolicy/ceiling_targets.h"
#include "webrtc/monitors/ceiling_target.h"

namespace qv::session {

Session::Session(Options options, Callbacks callbacks, Hooks hooks)
    : options_(std::move(options)), callbacks_(std::move(callbacks)), hooks_(std::move(hooks)) {}

Result<std::unique_ptr<Session>> Session::New(Options options, Callbacks callbacks, Hooks hooks) {
  std::unique_ptr<Session> s(
      new Session(std::move(options), std::move(callbacks), std::move(hooks)));
  if (auto ok = s->Build(); !ok) {
    s->Close();
    return Fail(ok.error());
  }
  return s;
}

Session::~Session() { Close(); }

Result<void> Session::Build() {
  const Options& o = options_;
  h264_policy_ = video::NewH264SessionPolicy(false);
  media_registry_ = o.media_registry
                        ? o.media_registry
                        : std::make_shared<webrtc::mediaregistry::ProcessMediaRegistry>();
  if (o.input_display) {
    auto in = InputService::Open(*o.input_display, hooks_.wrap_input);
    if (!in) return Fail(in.error());
    input_ = std::move(*in);
  }
  if (o.clipboard_watcher || o.clipboard_source) {
    auto source = o.clipboard_source;
    if (!source) source = [watcher = o.clipboard_watcher] { return watcher; };
    clipboard_ = ClipboardService::Over(link_, std::move(source), o.pq.generation, o.join_guard);
  } else if (o.clipboard) {
    auto c = ClipboardService::Open(link_, o.pq.session_id, o.pq.generation, o.join_guard);
    if (!c) return Fail(c.error());
    clipboard_ = std::move(*c);
  }
  if (o.file_host) {
    files_ = o.file_host;
    files_given_ = true;
    files_channel_ = hooks_.wrap_files ? hooks_.wrap_files(files_) : files_;
  } else if (o.files) {
    filetransfer::Config fc;
    fc.session_id = o.pq.session_id;
    fc.destination_root = o.files->destination_root;
    fc.controller = o.files->controller;
    auto host = filetransfer::Host::New(std::move(fc));
    if (!host) {
      log::Printf("File transfer unavailable: %v", host.error());
    } else {
      files_ = std::move(*host);
      files_->SetGeneration(o.pq.generation);
      files_channel_ = hooks_.wrap_files ? hooks_.wrap_files(files_) : files_;
    }
  }
  if (o.command_host) {
    console_ = CommandChannel(o.command_host);
  } else if (o.commands) {
    auto console = NewCommandConsole(o.pq.session_id, o.pq.generation, *o.commands);
    if (!console) {
      log::Printf("Command console unavailable: %v", console.error());
    } else {
      console_ = std::move(*console);
    }
  }
  if (o.screen) {
    auto screen = Screen::New(*o.screen, link_, h264_policy_);
    if (!screen) return Fail(screen.error());
    screen_ = std::move(*screen);
    if (screen_->streaming() && o.monitors) {
      monitors_ = NewMonitorService(
          link_, *screen_, h264_policy_,
          [this]() -> std::map<int, double> {
            return quality_ ? quality_->controller().monitor_scale_overrides()
                            : std::map<int, double>{};
          },
          callbacks_.on_fatal_error);
      screen_->UseMonitors(monitors_.get());
    }
    if (screen_->streaming() && o.quality) {
      quality_ = std::make_unique<Quality>(link_, *screen_, monitors_.get(), *o.quality);
    }
  }
  capture_sources_ = std::make_unique<webrtc::capturesource::CaptureSourceSwitcher>(
      webrtc::capturesource::SwitcherEnv{.configured = o.capture_source});
  routes_ = std::make_shared<ControlRoutes>();
  RouteControl();
  return {};
}

// Each message type has one owner; what this attempt does not serve stays
// unrouted and is logged once.
void Session::RouteControl() {
  ControlRoutes& r = *routes_;
  r.OnIceRestartRequest([this](std::string reason) {
    if (auto* peer = link_.get()) peer->TriggerIceRestart(std::move(reason));
  });
  if (screen_ && screen_->streaming()) {
    r.OnKeyframeRequest([this] { screen_->stream()->RequestKeyframe(); });
  }
  ControlOwners owners{.capture_sources = capture_sources_.get(), .monitors = monitors_.get()};
  if (monitors_ && options_.screen->stage_stamps) {
    // Where the host's part of a selection begins, on the clock of the
    // producer's "[G2G]" stamps.
    owners.select_monitor_received = [] {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      log::Printf("[G2G] select_monitor received_us=%d",
                  std::chrono::duration_cast<std::chrono::microseconds>(now).count());
    };
  }
  if (quality_) {
    owners.quality = [this](const json::Value& msg) { quality_->Handle(msg); };
    owners.packet_loss = [this](double percent) { quality_->ReportPacketLoss(percent); };
    owners.quality_opened = [this] { quality_->SendStatus(true); };
  }
  RouteOwners(r, std::move(owners));
}

webrtc::Config Session::PeerConfig() {
  const Options& o = options_;
  webrtc::Config cfg;
  cfg.join_guard = o.join_guard;
  cfg.on_ice_candidate = callbacks_.on_ice_candidate;
  cfg.on_connection_state_change = callbacks_.on_connection_state_change;
  cfg.on_offer = callbacks_.on_offer;
  cfg.on_fatal_error = callbacks_.on_fatal_error;
  cfg.ice_servers = o.ice_servers;
  cfg.media_generation = o.media_generation;
  cfg.pinned_remote_fingerprint = o.pinned_remote_fingerprint;
  cfg.pq = o.pq;
  cfg.attempt_id = o.attempt_id;
  cfg.file_transfer = files_channel_;
  cfg.file_transfer_generation = o.pq.generation;
  cfg.command_console = console_;
  cfg.command_generation = o.pq.generation;
  if (clipboard_) cfg.clipboard = clipboard_->channel();
  cfg.disable_control = o.disable_control;
  cfg.capture_source = o.capture_source;
  if (input_) cfg.input = input_->controller();
  cfg.services = routes_;
  cfg.media = screen_;
  cfg.accept = hooks_.accept;
  if (o.audio.granted) {
    std::weak_ptr<audiohost::Host> weak = o.audio.host;
    cfg.audio = [weak] { return webrtc::AudioResolution{.host = weak.lock(), .granted = true}; };
  }
  cfg.path_policy = o.path_policy;
  cfg.on_path_policy_applied = callbacks_.on_path_policy_applied;
  std::shared_ptr<webrtc::icepolicy::PrimaryCeilingTarget> primary =
      quality_ ? quality_->CeilingTarget() : nullptr;
  std::shared_ptr<webrtc::icepolicy::MonitorCeilingTargets> monitors =
      monitors_ ? std::make_shared<webrtc::MonitorCeilingTarget>(*monitors_) : nullptr;
  cfg.ceiling_targets = std::make_shared<webrtc::icepolicy::SessionCeilingTargets>(
      webrtc::icepolicy::SessionCeilingTargets::Parts{
          .primary = std::move(primary),
          .monitors = std::move(monitors),
          // A re-applied ceiling is reported to the viewer at once.
          .reapplied =
              quality_ ? std::function<void()>([this] { quality_->SendStatus(true); }) : nullptr});
  cfg.on_relay_usage = callbacks_.on_relay_usage;
  cfg.on_media_outcome = callbacks_.on_media_outcome;
  cfg.on_network_hint = callbacks_.on_network_hint;
  cfg.media_registry = media_registry_;
  cfg.h264_policy = h264_policy_;
  return cfg;
}

Result<void> Session::Start(webrtc::PeerEnv env) {
  auto peer = webrtc::PeerConnection::New(PeerConfig(), std::move(env));
  if (!peer) return Fail(peer.error());
  return Started(std::shared_ptr<webrtc::PeerConnection>(std::move(*peer)));
}

Result<void> Session::Attach(webrtc::hostauth::HostAuthPeer& auth, webrtc::PeerEnv env) {
  auto peer = auth.AttachSession(PeerConfig(), std::move(env));
  if (!peer) return Fail(peer.error());
  return Started(std::move(*peer));
}

Result<void> Session::Started(std::shared_ptr<webrtc::PeerConnection> peer) {
  peer_ = std::move(peer);
  link_.Set(peer_.get());
  if (screen_) screen_->Attach(peer_.get());
  if (quality_) quality_->Start();
  return {};
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  // The peer first: no message, offer or stack event reaches a part after.
  if (peer_) peer_->Close();
  if (monitors_) monitors_->Close();
  if (quality_) quality_->Close();
  if (screen_) {
    screen_->Attach(nullptr);
    screen_->Close();
  }
  if (clipboard_) clipboard_->Close();
  link_.Set(nullptr);
  peer_.reset();
  if (files_ && !files_given_) files_->Close();
}

}  // namespace qv::session
