#include "desktop/host.h"

#include <chrono>
#include <utility>

#include "core/clock.h"
#include "core/log.h"
#include "platform/clipboard/factory.h"
#include "platform/clipboard/lock_source.h"
#include "platform/keystore/file_keystore.h"
#include "rtc/ice/event_loop.h"
#include "services/clipboard/watcher.h"
#include "signaling/build_settings.h"
#include "signaling/net_context.h"
#include "signaling/service_connection.h"

namespace qv::desktop {

namespace {

// How long the user's session may take to hear it ended at shutdown.
constexpr std::chrono::seconds kRevokeLimit{2};
// How long the close handshakes may take once the client is closed.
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

class Refuser final : public signaling::ConsentHandler {
 public:
  explicit Refuser(HeadlessHost& host) : host_(host) {}
  void OnConsentRequest(const signaling::ConsentRequest& r) override {
    log::Printf("Connection request %s refused: nobody can consent on this host yet", r.request_id);
    host_.Decide([id = r.request_id](signaling::Client& client) {
      if (auto ok = client.Deny(id, kNoConsentProvider); !ok) {
        log::Printf("Refusing connection request %s: %v", id, ok.error());
      }
    });
  }
  void OnConsentClosed(const std::string&, const std::string&) override {}

 private:
  HeadlessHost& host_;
};

}  // namespace

std::shared_ptr<signaling::ConsentHandler> RefuseEveryRequest(HeadlessHost& host) {
  return std::make_shared<Refuser>(host);
}

HeadlessHost::HeadlessHost(HostOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<HeadlessHost>> HeadlessHost::Start(HostOptions options) {
  std::unique_ptr<HeadlessHost> host(new HeadlessHost(std::move(options)));
  if (auto ok = host->Build(); !ok) {
    host->Stop();
    return Fail(ok.error());
  }
  host->runner_ = std::thread([h = host.get()] { h->Run(); });
  return host;
}

HeadlessHost::~HeadlessHost() { Stop(); }

Result<void> HeadlessHost::Build() {
  Clock& clock = RealClock();
  if (options_.server_url.empty()) {
    options_.server_url = std::string(signaling::DefaultServerURL());
  }
  std::shared_ptr<platform::KeyStore> store;
  if (!options_.keystore_dir.empty()) {
    store = std::make_shared<platform::FileKeyStore>(options_.keystore_dir);
  }
  auto prover = signaling::HostKeyProver(clock, std::move(store));
  if (!prover) return Fail(prover.error());
  prover_ = std::move(*prover);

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
  lock_ = platform::NewSystemLockSource();
  if (!options_.download_dir.empty()) {
    client_options_.download_root = [dir = options_.download_dir]() -> Result<std::string> {
      return dir;
    };
  }
  net_ = std::make_unique<signaling::NetContext>();
  net_->Start();
  return {};
}

std::shared_ptr<signaling::ServiceConnection> HeadlessHost::MakeConnection() {
  Clock& clock = RealClock();
  auto conn =
      std::make_shared<signaling::ServiceConnection>(*net_, signaling::LocalAgentInfo(clock), clock,
                                                     options_.server_url, client_options_, prover_);
  signaling::Client& client = conn->client();
  if (options_.on_state) client.SetStateHandler(options_.on_state);
  if (options_.consent) client.SetConsentHandler(options_.consent(*this));
  if (options_.diagnostics) client.SetDiagnosticsUploader(options_.diagnostics);
  // The screen lock decides whether a session that comes back on its own
  // may open its console, files and clipboard; a reading that fails counts
  // as locked.
  client.SetPreApprovalLockProbe([lock = lock_] { return lock->Locked().value_or(true); });
  return conn;
}

// One client at a time: connect, wait for it to end, and while the host is
// not stopping make the next one.
void HeadlessHost::Run() {
  for (;;) {
    std::shared_ptr<signaling::ServiceConnection> conn;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    conn = MakeConnection();
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;  // `conn` was never connected: dropping it closes it
      current_ = conn;
    }
    signaling::Client& client = conn->client();
    std::jthread codes;
    if (options_.on_session_code) {
      codes = std::jthread([&client, this](std::stop_token stop) {
        while (auto code = client.SessionCode().Take(stop)) options_.on_session_code(*code);
      });
    }
    if (auto ok = client.Connect(); !ok) {
      log::Printf("Connect: %v", ok.error());
    } else if (options_.on_connected) {
      options_.on_connected();
    }
    client.Done().Wait();
    codes = {};
    {
      std::lock_guard lock(mu_);
      if (current_ == conn) current_.reset();
      if (stopping_) return;
    }
    log::Print("Signaling client ended; connecting again");
  }
}

void HeadlessHost::Decide(std::function<void(signaling::Client&)> work) {
  decisions_.Post([this, work = std::move(work)] {
    std::shared_ptr<signaling::ServiceConnection> conn;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      conn = current_;
    }
    if (conn) work(conn->client());
  });
}

void HeadlessHost::Stop() {
  if (stopped_) return;
  stopped_ = true;
  std::shared_ptr<signaling::ServiceConnection> conn;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    conn = current_;
  }
  if (conn) {
    const bool revoked = conn->client().RevokeAndClose(kRevokeLimit);
    log::Printf("Signaling client closed (session revoke sent: %t)", revoked);
    conn->client().Close();
  }
  if (runner_.joinable()) runner_.join();
  // No decision runs on a client once it is gone.
  decisions_.Close();
  {
    std::lock_guard lock(mu_);
    current_.reset();
  }
  conn.reset();
  if (net_) net_->Shutdown(kNetGrace);
  net_.reset();
  options_.peers.loop.reset();
}

}  // namespace qv::desktop
