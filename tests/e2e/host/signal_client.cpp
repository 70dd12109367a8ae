#include "signal_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <thread>

#include "core/format.h"

namespace qv::e2e {

namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct SignalClient::State {
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws{io};
  std::mutex write_mu;
  bool closed = false;  // guarded by write_mu
  MessageHandler on_message;
  CloseHandler on_close;
  std::thread reader;
};

namespace {

struct ParsedUrl {
  std::string host, port, target;
};

Result<ParsedUrl> ParseWsUrl(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return Fail(Errorf("signal: not a ws:// URL"));
  url.remove_prefix(kScheme.size());
  const auto slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return Fail(Errorf("signal: the URL has no port"));
  ParsedUrl out{std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1)),
                slash == std::string_view::npos ? "/" : std::string(url.substr(slash))};
  if (out.host != "127.0.0.1" && out.host != "localhost") {
    return Fail(
        Errorf("signal: the test host only talks to a loopback dev service, not %q", out.host));
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<SignalClient>> SignalClient::Connect(std::string_view url,
                                                            MessageHandler on_message,
                                                            CloseHandler on_close) {
  auto parsed = ParseWsUrl(url);
  if (!parsed) return Fail(parsed.error());
  auto state = std::make_shared<State>();
  state->on_message = std::move(on_message);
  state->on_close = std::move(on_close);
  beast::error_code ec;
  tcp::resolver resolver(state->io);
  const auto endpoints = resolver.resolve(parsed->host, parsed->port, ec);
  if (ec) return Fail(Errorf("signal: resolve: %s", ec.message()));
  asio::connect(state->ws.next_layer(), endpoints, ec);
  if (ec) return Fail(Errorf("signal: connect: %s", ec.message()));
  state->ws.read_message_max(1 << 20);
  state->ws.handshake(parsed->host + ":" + parsed->port, parsed->target, ec);
  if (ec) return Fail(Errorf("signal: handshake: %s", ec.message()));
  state->ws.text(true);
  state->reader = std::thread([state] {  // a detached reader keeps the state alive
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code read_ec;
      state->ws.read(buffer, read_ec);
      if (read_ec) {
        if (state->on_close) state->on_close(Errorf("signal: %s", read_ec.message()));
        return;
      }
      if (state->on_message) state->on_message(beast::buffers_to_string(buffer.data()));
    }
  });
  return std::unique_ptr<SignalClient>(new SignalClient(std::move(state)));
}

SignalClient::SignalClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

SignalClient::~SignalClient() { Close(); }

bool SignalClient::Send(std::string_view text) {
  std::lock_guard lock(state_->write_mu);
  if (state_->closed) return false;
  beast::error_code ec;
  state_->ws.write(asio::buffer(text.data(), text.size()), ec);
  return !ec;
}

void SignalClient::Close() {
  {
    std::lock_guard lock(state_->write_mu);
    if (state_->closed) return;
    state_->closed = true;
    beast::error_code ec;
    // Shutting the socket down ends the blocking read on the reader thread.
    state_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }
  if (state_->reader.joinable()) {
    if (state_->reader.get_id() == std::this_thread::get_id()) {
      state_->reader.detach();
    } else {
      state_->reader.join();
    }
  }
}

}  // namespace qv::e2e
