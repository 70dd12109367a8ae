// One media attempt of an approved session, composed once: the media peer
// and everything it drives — the screen (codec negotiation and the primary
// stream), every monitor, quality control with its automatic loop and
// pushback, the path ceilings, input, clipboard, files, console, audio and
// capture sources — with each control message routed to its one owner.
// The signaling client builds a Session per attempt; the end-to-end hosts
// drive the same class from their command lines.
//
// The peer keeps the facts it owns (the stack, the path policy, the input
// gate); the screen's primary stream keeps the monitor it shows, its
// capture and its quality; everything else reads them there.
//
// Threads: New and Start run on the caller; the signaling surface is the
// peer's (see webrtc/peer_connection.h). Close stops every part in order
// (the peer first, so nothing new arrives) and waits for their tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "services/audiohost/host.h"
#include "services/clipboard/watcher.h"
#include "services/commandexec/host.h"
#include "services/filetransfer/host.h"
#include "session/control_routes.h"
#include "session/operator_services.h"
#include "session/peer_link.h"
#include "session/quality.h"
#include "session/screen.h"
#include "video/policy/session_policy.h"
#include "webrtc/capturesource/switcher.h"
#include "webrtc/mediaregistry/media_registry.h"
#include "webrtc/monitors/monitor_service.h"
#include "webrtc/peer_connection.h"

namespace qv::webrtc::hostauth {
class HostAuthPeer;
}

namespace qv::session {

struct FilesOptions {
  std::string destination_root;                          // the session folder is made below it
  std::shared_ptr<filetransfer::Controller> controller;  // the window's events; optional
};

struct AudioOptions {
  bool granted = false;  // the approval grants audio
  // The session's audio host; null with `granted`: audio is unsupported
  // here, and the viewer is told so.
  std::shared_ptr<audiohost::Host> host;
};

struct Options {
  webrtc::PQConfig pq;  // the session, its generation, the operator and the signer
  std::uint64_t media_generation = 0;
  std::uint64_t attempt_id = 0;
  std::string pinned_remote_fingerprint;  // 32 bytes, or empty
  std::vector<webrtc::ICEServerConfig> ice_servers;
  std::optional<webrtc::icepolicy::PathPolicy> path_policy;
  std::string capture_source;
  bool disable_control = false;

  // None: the attempt sends no video.
  std::optional<ScreenOptions> screen;
  // Every other monitor (needs a captured screen).
  bool monitors = false;
  // Quality control at this starting quality (needs a captured screen);
  // none: "quality_request" is not served.
  std::optional<webrtc::QualitySettings> quality;
  // Synthetic input on this X display ("" the default one); none: no input.
  std::optional<std::string> input_display;
  bool clipboard = false;
  std::optional<FilesOptions> files;
  std::optional<CommandOptions> commands;
  // The approved session's own services, made once per approval by the
  // signaling client and outliving this attempt: used in place of the ones
  // above and never closed here. Each may be null.
  std::shared_ptr<filetransfer::Host> file_host;
  std::shared_ptr<commandexec::Host> command_host;
  // Only the "clipboard" channel is built over it; `clipboard_source`, when
  // set, answers the watcher at each use instead (null once the attempt is
  // no longer current).
  std::shared_ptr<clipboard::Watcher> clipboard_watcher;
  std::function<std::shared_ptr<clipboard::Watcher>()> clipboard_source;
  // True while the join guard holds input and writes back; empty: never.
  std::function<bool()> join_guard;
  AudioOptions audio;
  // The process's media registry, where the peer lists itself; null: one
  // of the session's own.
  std::shared_ptr<webrtc::mediaregistry::ProcessMediaRegistry> media_registry;
};

// What the session tells its driver; each may be empty.
struct Callbacks {
  std::function<void(std::string candidate_json)> on_ice_candidate;
  std::function<void(std::string offer_json)> on_offer;
  std::function<void(std::string state)> on_connection_state_change;
  std::function<void(Error)> on_fatal_error;
  webrtc::icepolicy::PathPolicyAppliedFn on_path_policy_applied;
  webrtc::icepolicy::RelayUsageFn on_relay_usage;
  std::function<void(bool lan_path_possible)> on_network_hint;
  std::function<void(const webrtc::diagnostics::MediaOutcome&)> on_media_outcome;
};

// Observation points for tests and benchmarks; each may be empty.
struct Hooks {
  // Sealed channels go here instead of the channel admission.
  std::function<void(std::shared_ptr<webrtc::DataChannel>)> accept;
  // The input controller before the peer gets it.
  std::function<std::shared_ptr<input::Controller>(std::unique_ptr<input::Controller>)> wrap_input;
  // The file host as the peer reaches it.
  std::function<std::shared_ptr<webrtc::ChannelHost>(std::shared_ptr<filetransfer::Host>)>
      wrap_files;
};

class Session {
 public:
  // Builds every part; the peer comes with Start or Attach.
  static Result<std::unique_ptr<Session>> New(Options options, Callbacks callbacks,
                                              Hooks hooks = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The peer on a stack of its own.
  Result<void> Start(webrtc::PeerEnv env);
  // The peer on a host-authentication peer's connection, once its proof
  // was verified. That peer keeps the media peer: close it before the
  // session goes.
  Result<void> Attach(webrtc::hostauth::HostAuthPeer& auth, webrtc::PeerEnv env);

  // The peer (null before Start or Attach, and after Close).
  webrtc::PeerConnection* peer() const { return link_.get(); }
  void Close();

  // The parts, for the tests and the benchmarks.
  Screen* screen() const { return screen_.get(); }
  webrtc::MonitorService* monitors() const { return monitors_.get(); }
  Quality* quality() const { return quality_.get(); }
  ControlRoutes& routes() { return *routes_; }

 private:
  Session(Options options, Callbacks callbacks, Hooks hooks);
  Result<void> Build();
  void RouteControl();
  webrtc::Config PeerConfig();
  Result<void> Started(std::shared_ptr<webrtc::PeerConnection> peer);

  Options options_;
  const Callbacks callbacks_;
  const Hooks hooks_;
  PeerLink link_;
  std::shared_ptr<video::H264SessionPolicy> h264_policy_;
  std::shared_ptr<webrtc::mediaregistry::ProcessMediaRegistry> media_registry_;
  std::unique_ptr<InputService> input_;
  std::unique_ptr<ClipboardService> clipboard_;
  std::shared_ptr<filetransfer::Host> files_;
  bool files_given_ = false;  // files_ is the approval's: not ours to close
  std::shared_ptr<webrtc::ChannelHost> files_channel_;
  std::shared_ptr<webrtc::ChannelHost> console_;
  std::shared_ptr<Screen> screen_;
  std::unique_ptr<webrtc::MonitorService> monitors_;
  std::unique_ptr<Quality> quality_;
  std::unique_ptr<webrtc::capturesource::CaptureSourceSwitcher> capture_sources_;
  std::shared_ptr<ControlRoutes> routes_;
  std::shared_ptr<webrtc::PeerConnection> peer_;  // last: it goes first
  bool closed_ = false;
};

}  // namespace qv::session
