#include "desktop/host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/files.h"
#include "core/format.h"
#include "core/log.h"
#include "foundation/diaglog/logger.h"
#include "foundation/diagupload/uploader.h"
#include "identity/enroll/http_client.h"
#include "identity/enroll/state_file.h"
#include "platform/clipboard/factory.h"
#include "platform/clipboard/lock_source.h"
#include "platform/keystore/file_keystore.h"
#include "platform/permissions/x11_permissions.h"
#include "rtc/ice/event_loop.h"
#include "services/clipboard/watcher.h"
#include "signaling/build_settings.h"
#include "signaling/net_context.h"
#include "signaling/service_connection.h"

extern char** environ;

namespace qv::desktop {

namespace {

// How long the close handshakes may take once the clients are closed.
constexpr std::chrono::seconds kNetGrace{1};

// The X11 CLIPBOARD and the desktop's lock source under one watcher. The
// watcher's last holder closes it before the pasteboard goes: its polling
// has stopped by then.
struct ClipboardParts {
  std::unique_ptr<platform::Pasteboard> board;
  std::unique_ptr<platform::LockSource> lock;
  std::shared_ptr<clipboard::Watcher> watcher;
  ~ClipboardParts() {
    if (watcher) (void)watcher->Close();
    watcher.reset();
  }
};

std::shared_ptr<clipboard::Watcher> NewX11Watcher(clipboard::WatcherOptions options) {
  auto parts = std::make_shared<ClipboardParts>();
  auto board = platform::NewSystemPasteboard();
  if (!board) {
    log::Printf("[CLIPBOARD] unavailable: %v", board.error());
  } else {
    parts->board = std::move(*board);
  }
  parts->lock = platform::NewSystemLockSource();
  // Without a pasteboard the watcher refuses to start, which the client
  // reports as the clipboard being unavailable.
  parts->watcher =
      clipboard::Watcher::New(RealClock(), std::move(options),
                              {.pasteboard = parts->board.get(), .lock_source = parts->lock.get()});
  return std::shared_ptr<clipboard::Watcher>(parts, parts->watcher.get());
}

// Hands `target` to the desktop's opener. The shell only starts the opener in
// the background and exits, so nothing is left to reap; the target is its
// argument, never part of the script.
Result<void> OpenWithDesktop(const std::string& target) {
  static constexpr const char* kScript =
      "command -v xdg-open >/dev/null 2>&1 || exit 127\n"
      "xdg-open \"$1\" </dev/null >/dev/null 2>&1 &\n";
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The opener starts with default signal handling whatever this process
  // blocks (the entry blocks SIGINT and SIGTERM in every thread).
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string sh = "sh", c = "-c", script = kScript, name = "open", arg = target;
  std::vector<char*> argv = {sh.data(), c.data(), script.data(), name.data(), arg.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Errorf("desktop: start the opener: %w", ErrnoError("posix_spawn", rc)));
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  if (WIFEXITED(st) && WEXITSTATUS(st) == 127) {
    return Fail(Error::New("desktop: no xdg-open on this system"));
  }
  return Fail(Error::New("desktop: the opener failed"));
}

class DesktopEffects final : public hostui::Effects {
 public:
  bool Confirm(const std::string& title, const std::string&, bool) override {
    log::Printf("[UI] no window to ask %q: taken as No", title);
    return false;
  }

  Result<void> CopyText(const std::string& text) override {
    std::lock_guard lock(mu_);
    // Made on first use and kept: on X11 the text stays on the clipboard
    // only while its owner lives.
    if (!board_) {
      auto board = platform::NewSystemPasteboard();
      if (!board) return Fail(board.error());
      board_ = std::move(*board);
    }
    bool marker_failed = false;
    const int rc = board_->WriteText(text, marker_failed);
    if (rc != platform::kWriteOk) {
      return Fail(Errorf("desktop: the clipboard refused the text (%d)", rc));
    }
    return {};
  }

  Result<void> OpenFolder(const std::string& path) override {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return Fail(Errorf("desktop: make %q: %s", path, ec.message()));
    return OpenWithDesktop(path);
  }

  Result<void> OpenURL(const std::string& address) override {
    const bool web = address.starts_with("https://") || address.starts_with("http://");
    for (const char ch : address) {
      if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) {
        return Fail(Error::New("desktop: only plain web addresses are opened"));
      }
    }
    if (!web) return Fail(Error::New("desktop: only plain web addresses are opened"));
    return OpenWithDesktop(address);
  }

  void Quit() override { log::Print("[UI] no window to quit"); }

 private:
  std::mutex mu_;
  std::unique_ptr<platform::Pasteboard> board_;  // guarded by mu_
};

// The product's uploader behind the client's diagnostics slot.
class DiagnosticsUploads final : public signaling::DiagnosticsUploadHandler {
 public:
  explicit DiagnosticsUploads(std::unique_ptr<diagupload::Uploader> uploader)
      : uploader_(std::move(uploader)) {}
  void HandleRequest(const diagupload::Request& request) override {
    uploader_->HandleRequest(request);
  }

 private:
  std::unique_ptr<diagupload::Uploader> uploader_;
};

}  // namespace

std::shared_ptr<hostui::Effects> PlatformEffects() { return std::make_shared<DesktopEffects>(); }

Host::Host(HostOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<Host>> Host::Create(HostOptions options) {
  std::unique_ptr<Host> host(new Host(std::move(options)));
  if (auto ok = host->Build(); !ok) {
    host->Stop();
    return Fail(ok.error());
  }
  return host;
}

Host::~Host() { Stop(); }

Result<void> Host::Build() {
  Clock& clock = RealClock();
  if (options_.server_url.empty()) {
    options_.server_url = std::string(signaling::DefaultServerURL());
  }

  signaling::SessionPeerEnv& peers = options_.peers;
  if (!peers.clock) peers.clock = &clock;
  if (!peers.loop) {
    auto loop = rtc::ice::EventLoop::Create();
    if (!loop) return Fail(loop.error());
    peers.loop = std::move(*loop);
  }
  if (!peers.media_registry) {
    peers.media_registry = std::make_shared<webrtc::mediaregistry::ProcessMediaRegistry>();
  }
  client_options_.peer_factory = signaling::NewSessionPeerFactory(peers);
  client_options_.new_clipboard = NewX11Watcher;
  client_options_.standing_limits = options_.standing_limits;
  if (!options_.download_dir.empty()) {
    client_options_.download_root = [dir = options_.download_dir]() -> Result<std::string> {
      return dir;
    };
  }
  net_ = std::make_unique<signaling::NetContext>();
  net_->Start();
  lock_ = platform::NewSystemLockSource();
  reaper_ = std::make_shared<SerialExecutor>("qv-host-reaper");

  hostui::Options o;
  o.server_url = options_.server_url;
  o.version = buildinfo::Current();
  o.effects = options_.effects ? options_.effects : PlatformEffects();
  o.language = options_.language;
  o.clock = &clock;
  o.permissions = hostui::PlatformPermissionsFn(platform::NewX11Permissions());
  o.new_client = [this](const std::string& url, const signaling::AgentInfo& agent) {
    return NewClient(url, agent);
  };
  o.consent_approve_delay = options_.consent_approve_delay;
  if (!options_.download_dir.empty()) {
    o.actions.download_root = [dir = options_.download_dir]() -> Result<std::string> {
      return dir;
    };
  }
  o.lock_source = lock_.get();
  o.prover.clock = &clock;
  if (!options_.keystore_dir.empty()) {
    o.prover.key_store = std::make_shared<platform::FileKeyStore>(options_.keystore_dir);
  }
  // The account requests go to the signaling origin, so they trust what the
  // signaling connection trusts: the system's anchors and the build's extra.
  o.account.http =
      enroll::NewHttpClient(enroll::kRequestTimeout,
                            std::filesystem::path(std::string(signaling::ExtraTrustAnchorFile())));
  if (!options_.state_dir.empty()) {
    o.account.state_file = std::make_shared<enroll::StateFile>(
        std::filesystem::path(options_.state_dir) / "computer.v1.json");
  }
  o.open_permissions = options_.open_permissions;
  o.relaunch = options_.relaunch;
  o.actions.keep_awake_acquire = options_.keep_awake_acquire;
  o.account.login_start = options_.login_start;
  o.taps = options_.taps;
  if (options_.diagnostics) {
    o.diagnostics = options_.diagnostics;
  } else {
    diagupload::Options uo;
    uo.extra_trust_anchors = std::string(signaling::ExtraTrustAnchorFile());
    auto uploader =
        diagupload::Uploader::New(options_.server_url, &diaglog::SnapshotGzip, std::move(uo));
    if (!uploader) return Fail(uploader.error());
    o.diagnostics = std::make_shared<DiagnosticsUploads>(std::move(*uploader));
  }
  controller_ = std::make_unique<hostui::Controller>(std::move(o));
  return {};
}

// The client lives inside its connection (dialer and client); the pointer
// the controller keeps holds the whole connection, which the reaper destroys.
std::shared_ptr<signaling::Client> Host::NewClient(const std::string& server_url,
                                                   const signaling::AgentInfo& agent) {
  std::shared_ptr<signaling::ServiceConnection> conn(
      new signaling::ServiceConnection(*net_, agent, RealClock(), server_url, client_options_),
      [reaper = reaper_](signaling::ServiceConnection* c) {
        // Once the reaper has closed (the host is stopping, no client task
        // runs any more) the last holder destroys it itself.
        if (!reaper->Post([c] { delete c; })) delete c;
      });
  return std::shared_ptr<signaling::Client>(conn, &conn->client());
}

void Host::Start() {
  if (controller_ && !stopped_) controller_->Start();
}

void Host::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (controller_) {
    controller_->Shutdown();
    log::Print("Host controller shut down");
    // Joins the controller's tasks; the clients it made go with it, before
    // the network they dial over.
    controller_.reset();
  }
  if (reaper_) reaper_->Close();
  if (net_) net_->Shutdown(kNetGrace);
  net_.reset();
  options_.peers.loop.reset();
  lock_.reset();
}

}  // namespace qv::desktop
