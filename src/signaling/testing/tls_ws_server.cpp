#include "signaling/testing/tls_ws_server.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/format.h"

namespace qv::signaling::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct TlsWsServer::State {
  State() : tls(ssl::context::tls_server), acceptor(io) {}

  asio::io_context io;  // never run: every call here blocks
  ssl::context tls;
  tcp::acceptor acceptor;
  Handler handler;
  bool silent = false;
  std::uint16_t port = 0;
  std::atomic<int> accepted{0};

  std::mutex mu;
  std::condition_variable shutdown_cv;
  bool stopping = false;                           // guarded by mu
  std::vector<std::shared_ptr<tcp::socket>> held;  // guarded by mu: silent connections
  std::vector<int> fds;                            // guarded by mu: every accepted socket
  std::vector<std::thread> sessions;               // guarded by mu
  std::thread accept_thread;

  void AcceptLoop();
  void Serve(tcp::socket socket);
};

namespace {

class ServerSession final : public TlsWsServer::Session {
 public:
  ServerSession(websocket::stream<beast::ssl_stream<tcp::socket>>& ws, std::mutex& mu,
                std::condition_variable& cv, const bool& stopping)
      : ws_(ws), mu_(mu), cv_(cv), stopping_(stopping) {}

  Result<Frame> Read() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return Fail(Errorf("server read: %s", ec.message()));
    return Frame{ws_.got_text() ? FrameKind::kText : FrameKind::kBinary,
                 beast::buffers_to_string(buffer.data())};
  }

  Result<void> Write(const Frame& frame) override {
    beast::error_code ec;
    ws_.text(frame.kind == FrameKind::kText);
    ws_.write(asio::buffer(frame.data), ec);
    if (ec) return Fail(Errorf("server write: %s", ec.message()));
    return {};
  }

  Result<void> Ping() override {
    beast::error_code ec;
    ws_.ping({}, ec);
    if (ec) return Fail(Errorf("server ping: %s", ec.message()));
    return {};
  }

  void AwaitShutdown() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_; });
  }

 private:
  websocket::stream<beast::ssl_stream<tcp::socket>>& ws_;
  std::mutex& mu_;
  std::condition_variable& cv_;
  const bool& stopping_;
};

}  // namespace

void TlsWsServer::State::AcceptLoop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    std::lock_guard lock(mu);
    if (stopping) return;
    if (ec) continue;
    accepted.fetch_add(1);
    fds.push_back(socket.native_handle());
    if (silent) {
      held.push_back(std::make_shared<tcp::socket>(std::move(socket)));
      continue;
    }
    sessions.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
  }
}

void TlsWsServer::State::Serve(tcp::socket socket) {
  const int fd = socket.native_handle();
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls);
  // The descriptor leaves the shutdown list before the stream closes it: the
  // number may be reused at once by another socket of the process.
  struct Forget {
    State* state;
    int fd;
    ~Forget() {
      std::lock_guard lock(state->mu);
      std::erase(state->fds, fd);
    }
  } forget{this, fd};
  beast::error_code ec;
  ws.next_layer().handshake(ssl::stream_base::server, ec);
  if (ec) return;
  ws.read_message_max(0);  // the tests send frames past the client's limit
  ws.auto_fragment(false);
  ws.accept(ec);
  if (ec) return;
  ServerSession session(ws, mu, shutdown_cv, stopping);
  if (handler) handler(session);
  // Leaves the connection open until the server goes, so that a client sees
  // an ending only where a handler makes one.
  session.AwaitShutdown();
}

Result<std::unique_ptr<TlsWsServer>> TlsWsServer::Start(Options options) {
  return Listen(std::move(options), /*silent=*/false);
}

Result<std::unique_ptr<TlsWsServer>> TlsWsServer::StartSilent() {
  return Listen(Options{}, /*silent=*/true);
}

Result<std::unique_ptr<TlsWsServer>> TlsWsServer::Listen(Options options, bool silent) {
  auto state = std::make_unique<State>();
  state->silent = silent;
  state->handler = std::move(options.handler);
  beast::error_code ec;
  if (!silent) {
    state->tls.use_certificate_chain(asio::buffer(options.cert.cert_pem), ec);
    if (!ec) state->tls.use_private_key(asio::buffer(options.cert.key_pem), ssl::context::pem, ec);
    if (ec) return Fail(Errorf("server: credentials: %s", ec.message()));
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec && options.receive_buffer_bytes > 0) {
    state->acceptor.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer_bytes),
                               ec);
  }
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("server: listen: %s", ec.message()));
  state->port = state->acceptor.local_endpoint().port();
  State* raw = state.get();
  state->accept_thread = std::thread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<TlsWsServer>(new TlsWsServer(std::move(state)));
}

TlsWsServer::TlsWsServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

TlsWsServer::~TlsWsServer() {
  std::vector<std::thread> sessions;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    // shutdown(2) on the descriptors wakes the blocking calls of the other
    // threads; closing the objects under them would race with those calls.
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
    for (const int fd : state_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  state_->shutdown_cv.notify_all();
  state_->accept_thread.join();
  {
    std::lock_guard lock(state_->mu);
    sessions.swap(state_->sessions);
  }
  for (auto& session : sessions) session.join();
}

std::uint16_t TlsWsServer::port() const { return state_->port; }

int TlsWsServer::accepted() const { return state_->accepted.load(); }

std::string TlsWsServer::Url(std::string_view host, std::string_view path) const {
  return Sprintf("wss://%s:%d%s", host, state_->port, path);
}

}  // namespace qv::signaling::test
