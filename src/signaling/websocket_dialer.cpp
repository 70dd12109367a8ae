#include "signaling/websocket_dialer.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "core/format.h"
#include "signaling/net_context.h"
#include "signaling/net_context_internal.h"

namespace qv::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

const Error& ErrConnectionClosed() {
  static const Error err = Error::New("websocket: use of closed connection");
  return err;
}
const Error& ErrIdleTimeout() {
  static const Error err = Error::New("websocket: read idle timeout");
  return err;
}
const Error& ErrWriteTimeout() {
  static const Error err = Error::New("websocket: write deadline exceeded");
  return err;
}
const Error& ErrReadLimit() {
  static const Error err = Error::New("websocket: read limit exceeded");
  return err;
}
const Error& ErrDialStopped() {
  static const Error err = Error::New("websocket: dial stopped");
  return err;
}
const Error& ErrHandshakeTimeout() {
  static const Error err = Error::New("websocket: handshake timeout");
  return err;
}
const Error& ErrNetNotRunning() {
  static const Error err = Error::New("websocket: network context not running");
  return err;
}

namespace {

using WsStream = websocket::stream<beast::ssl_stream<tcp::socket>>;

// A close handshake that the peer does not finish within this time is cut
// short by closing the socket: Close must not leave a socket behind for long.
constexpr auto kCloseGrace = std::chrono::seconds(2);

Error TlsHandshakeError(const boost::system::error_code& ec, SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return Errorf("websocket: tls handshake: %s (%s)", ec.message(),
                  X509_verify_cert_error_string(verify));
  }
  return Errorf("websocket: tls handshake: %s", ec.message());
}

// One connection's state. Everything that touches the stream, the timers or
// the fields marked "strand" runs on `strand`; the calling threads meet the
// strand through the results under `mu`.
class ConnState : public std::enable_shared_from_this<ConnState> {
 public:
  ConnState(asio::io_context& io, std::shared_ptr<ssl::context> tls, SignalingEndpoint endpoint,
            std::chrono::nanoseconds handshake_timeout)
      : tls_(std::move(tls)),
        endpoint_(std::move(endpoint)),
        handshake_timeout_(handshake_timeout),
        strand_(asio::make_strand(io)),
        resolver_(strand_),
        ws_(strand_, *tls_),
        dial_timer_(strand_),
        read_timer_(strand_),
        write_timer_(strand_),
        close_timer_(strand_) {}

  // Caller side.

  Result<void> AwaitDial(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return dial_result_.has_value(); });
    if (stop.stop_requested()) return Fail(ErrDialStopped());
    return *dial_result_;
  }

  Result<Frame> Read(std::chrono::nanoseconds idle_timeout) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(ErrConnectionClosed());
      read_result_.reset();
    }
    asio::post(strand_,
               [self = shared_from_this(), idle_timeout] { self->StartRead(idle_timeout); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return read_result_.has_value() || closed_; });
    if (!read_result_) return Fail(ErrConnectionClosed());
    Result<Frame> result = std::move(*read_result_);
    read_result_.reset();
    return result;
  }

  Result<void> Write(const Frame& frame, std::chrono::nanoseconds timeout) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(ErrConnectionClosed());
      write_result_.reset();
    }
    // The bytes are copied: a write given up on at its deadline is still in
    // flight on the strand when the caller's frame is gone.
    asio::post(strand_, [self = shared_from_this(), kind = frame.kind, data = frame.data,
                         timeout]() mutable { self->StartWrite(kind, std::move(data), timeout); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return write_result_.has_value() || closed_; });
    if (!write_result_) return Fail(ErrConnectionClosed());
    Result<void> result = std::move(*write_result_);
    write_result_.reset();
    return result;
  }

  // Wakes every waiting caller at once; the stream is closed on the strand.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (close_requested_) return;
      close_requested_ = true;
      closed_ = true;
    }
    cv_.notify_all();
    asio::post(strand_, [self = shared_from_this()] { self->Teardown(/*graceful=*/true); });
  }

  void BeginDial() {
    asio::post(strand_, [self = shared_from_this()] { self->StartDial(); });
  }

 private:
  // Strand side.

  void StartDial() {
    if (torn_down_) return;
    dialing_ = true;
    if (handshake_timeout_ > std::chrono::nanoseconds::zero()) {
      dial_timer_.expires_after(handshake_timeout_);
      dial_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->FailDial(ErrHandshakeTimeout());
      });
    }
    resolver_.async_resolve(
        endpoint_.host, endpoint_.port,
        [self = shared_from_this()](const boost::system::error_code& ec,
                                    const tcp::resolver::results_type& results) {
          self->OnResolved(ec, results);
        });
  }

  void OnResolved(const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
    if (!dialing_) return;
    if (ec) {
      FailDial(Errorf("websocket: dial: lookup %s: %s", endpoint_.host, ec.message()));
      return;
    }
    asio::async_connect(
        beast::get_lowest_layer(ws_), results,
        [self = shared_from_this()](const boost::system::error_code& ec, const tcp::endpoint&) {
          self->OnConnected(ec);
        });
  }

  void OnConnected(const boost::system::error_code& ec) {
    if (!dialing_) return;
    if (ec) {
      FailDial(
          Errorf("websocket: dial tcp %s:%s: %s", endpoint_.host, endpoint_.port, ec.message()));
      return;
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ignored);
    if (auto checked = PinPeerName(); !checked) {
      FailDial(checked.error());
      return;
    }
    ws_.next_layer().async_handshake(
        ssl::stream_base::client,
        [self = shared_from_this()](const boost::system::error_code& ec) { self->OnTls(ec); });
  }

  // The certificate must name the host of the URL: a DNS name is also sent as
  // SNI; an IP address is matched against the certificate's IP addresses (SNI
  // carries names only).
  Result<void> PinPeerName() {
    SSL* ssl = ws_.next_layer().native_handle();
    boost::system::error_code ec;
    asio::ip::make_address(endpoint_.host, ec);
    if (!ec) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), endpoint_.host.c_str()) != 1) {
        return Fail(Errorf("websocket: tls: cannot expect address %s", endpoint_.host));
      }
      return {};
    }
    if (SSL_set_tlsext_host_name(ssl, endpoint_.host.c_str()) != 1) {
      return Fail(Errorf("websocket: tls: cannot set server name %s", endpoint_.host));
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, endpoint_.host.c_str()) != 1) {
      return Fail(Errorf("websocket: tls: cannot expect host %s", endpoint_.host));
    }
    return {};
  }

  void OnTls(const boost::system::error_code& ec) {
    if (!dialing_) return;
    if (ec) {
      FailDial(TlsHandshakeError(ec, ws_.next_layer().native_handle()));
      return;
    }
    // Deadlines are this class's timers, not the stream's.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    websocket::permessage_deflate deflate;
    deflate.client_enable = false;
    deflate.server_enable = false;
    ws_.set_option(deflate);
    // The read limit is the read buffer's size (below), not the stream's
    // message limit: over that one the stream starts a close handshake of its
    // own and may report whatever ends it instead of the limit.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    // Pings (answered by the stream itself) and pongs prove the peer alive
    // as much as data does.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) {
      if (reading_ && idle_timeout_ > std::chrono::nanoseconds::zero()) ArmReadDeadline();
    });
    ws_.async_handshake(
        endpoint_.host_header, endpoint_.target,
        [self = shared_from_this()](const boost::system::error_code& ec) { self->OnUpgraded(ec); });
  }

  void OnUpgraded(const boost::system::error_code& ec) {
    if (!dialing_) return;
    if (ec) {
      FailDial(Errorf("websocket: handshake: %s", ec.message()));
      return;
    }
    dialing_ = false;
    dial_timer_.cancel();
    {
      std::lock_guard lock(mu_);
      dial_result_.emplace();
    }
    cv_.notify_all();
  }

  void FailDial(const Error& err) {
    if (!dialing_) return;
    dialing_ = false;
    dial_timer_.cancel();
    resolver_.cancel();
    {
      std::lock_guard lock(mu_);
      dial_result_ = Fail(err);
      closed_ = true;
    }
    cv_.notify_all();
    Teardown(/*graceful=*/false);
  }

  void StartRead(std::chrono::nanoseconds idle_timeout) {
    if (torn_down_) {
      FinishRead(Fail(ErrConnectionClosed()));
      return;
    }
    reading_ = true;
    ++read_op_;
    idle_timeout_ = idle_timeout;
    if (idle_timeout_ > std::chrono::nanoseconds::zero()) ArmReadDeadline();
    ws_.async_read(read_buffer_,
                   [self = shared_from_this(), op = read_op_](
                       const boost::system::error_code& ec, std::size_t) { self->OnRead(ec, op); });
  }

  // Renewing moves the one timer: a wait it cancels comes back aborted, and
  // one that already fired finds the expiry moved on.
  void ArmReadDeadline() {
    read_timer_.expires_after(idle_timeout_);
    read_timer_.async_wait(
        [self = shared_from_this(), op = read_op_](const boost::system::error_code& ec) {
          self->OnReadDeadline(ec, op);
        });
  }

  void OnReadDeadline(const boost::system::error_code& ec, std::uint64_t op) {
    if (ec || !reading_ || op != read_op_) return;
    if (read_timer_.expiry() > asio::steady_timer::clock_type::now()) return;
    FinishRead(Fail(ErrIdleTimeout()));
    Teardown(/*graceful=*/false);
  }

  void OnRead(const boost::system::error_code& ec, std::uint64_t op) {
    if (!reading_ || op != read_op_) return;
    if (ec) {
      // The buffer cannot take the rest of the message: the frame on its way
      // (its length is known from its header) is over the limit.
      if (ec == websocket::error::buffer_overflow || ec == websocket::error::message_too_big) {
        FinishRead(Fail(ErrReadLimit()));
      } else {
        FinishRead(Fail(Errorf("websocket: read: %s", ec.message())));
      }
      Teardown(/*graceful=*/false);
      return;
    }
    Frame frame;
    frame.kind = ws_.got_text() ? FrameKind::kText : FrameKind::kBinary;
    frame.data = beast::buffers_to_string(read_buffer_.data());
    read_buffer_.consume(read_buffer_.size());
    FinishRead(std::move(frame));
  }

  void FinishRead(Result<Frame> result) {
    reading_ = false;
    read_timer_.cancel();
    {
      std::lock_guard lock(mu_);
      if (!result) closed_ = true;  // a failed read leaves nothing to read from
      read_result_ = std::move(result);
    }
    cv_.notify_all();
  }

  void StartWrite(FrameKind kind, std::string data, std::chrono::nanoseconds timeout) {
    if (torn_down_) {
      FinishWrite(Fail(ErrConnectionClosed()));
      return;
    }
    writing_ = true;
    ++write_op_;
    write_data_ = std::move(data);
    ws_.text(kind == FrameKind::kText);
    if (timeout > std::chrono::nanoseconds::zero()) {
      write_timer_.expires_after(timeout);
      write_timer_.async_wait(
          [self = shared_from_this(), op = write_op_](const boost::system::error_code& ec) {
            if (!ec) self->OnWriteDeadline(op);
          });
    }
    ws_.async_write(asio::buffer(write_data_), [self = shared_from_this(), op = write_op_](
                                                   const boost::system::error_code& ec,
                                                   std::size_t) { self->OnWritten(ec, op); });
  }

  void OnWriteDeadline(std::uint64_t op) {
    if (!writing_ || op != write_op_) return;
    // A frame cut off in the middle leaves the stream unusable.
    writing_ = false;
    FinishWrite(Fail(ErrWriteTimeout()));
    Teardown(/*graceful=*/false);
  }

  void OnWritten(const boost::system::error_code& ec, std::uint64_t op) {
    if (!writing_ || op != write_op_) return;
    writing_ = false;
    write_timer_.cancel();
    if (ec) {
      FinishWrite(Fail(Errorf("websocket: write: %s", ec.message())));
      Teardown(/*graceful=*/false);
      return;
    }
    FinishWrite({});
  }

  void FinishWrite(Result<void> result) {
    {
      std::lock_guard lock(mu_);
      if (!result) closed_ = true;
      write_result_ = std::move(result);
    }
    cv_.notify_all();
  }

  // Ends the connection once: a close frame when the stream is open and no
  // frame is half written (bounded by kCloseGrace), else the socket at once.
  void Teardown(bool graceful) {
    if (torn_down_) return;
    torn_down_ = true;
    if (dialing_) {
      dialing_ = false;
      {
        std::lock_guard lock(mu_);
        if (!dial_result_) dial_result_ = Fail(ErrConnectionClosed());
        closed_ = true;
      }
      cv_.notify_all();
    }
    dial_timer_.cancel();
    read_timer_.cancel();
    write_timer_.cancel();
    resolver_.cancel();
    if (graceful && ws_.is_open() && !writing_) {
      close_timer_.expires_after(kCloseGrace);
      close_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->CloseSocket();
      });
      ws_.async_close(
          websocket::close_code::normal,
          [self = shared_from_this()](const boost::system::error_code&) { self->CloseSocket(); });
      return;
    }
    CloseSocket();
  }

  void CloseSocket() {
    close_timer_.cancel();
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  const std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  const SignalingEndpoint endpoint_;
  const std::chrono::nanoseconds handshake_timeout_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  WsStream ws_;
  asio::steady_timer dial_timer_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  asio::steady_timer close_timer_;

  // strand
  beast::flat_buffer read_buffer_{kReadLimitBytes};  // holds one message, at most the limit
  std::string write_data_;
  std::chrono::nanoseconds idle_timeout_{};
  std::uint64_t read_op_ = 0;
  std::uint64_t write_op_ = 0;
  bool dialing_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool torn_down_ = false;

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ = false;                      // guarded by mu_: no further Read or Write can succeed
  bool close_requested_ = false;             // guarded by mu_
  std::optional<Result<void>> dial_result_;  // guarded by mu_
  std::optional<Result<Frame>> read_result_;  // guarded by mu_
  std::optional<Result<void>> write_result_;  // guarded by mu_
};

class WebSocketConnection final : public Connection {
 public:
  explicit WebSocketConnection(std::shared_ptr<ConnState> state) : state_(std::move(state)) {}
  ~WebSocketConnection() override { state_->Close(); }

  // Connection:
  Result<Frame> Read(std::chrono::nanoseconds idle_timeout) override {
    return state_->Read(idle_timeout);
  }
  Result<void> Write(const Frame& frame, std::chrono::nanoseconds timeout) override {
    return state_->Write(frame, timeout);
  }
  void Close() override { state_->Close(); }

 private:
  std::shared_ptr<ConnState> state_;
};

Result<std::shared_ptr<ssl::context>> MakeTlsContext(const std::filesystem::path& extra_anchors) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION) != 1) {
    return Fail(Errorf("websocket: tls: cannot require TLS 1.2"));
  }
  boost::system::error_code ec;
  tls->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Fail(Errorf("websocket: tls: verify mode: %s", ec.message()));
  tls->set_default_verify_paths(ec);
  if (ec) return Fail(Errorf("websocket: tls: default trust anchors: %s", ec.message()));
  if (!extra_anchors.empty()) {
    tls->load_verify_file(extra_anchors.string(), ec);
    if (ec) {
      return Fail(
          Errorf("websocket: tls: trust anchors %s: %s", extra_anchors.string(), ec.message()));
    }
  }
  return tls;
}

class WebSocketDialer final : public Dialer {
 public:
  WebSocketDialer(NetContext& net, WebSocketDialerOptions options)
      : net_(net),
        handshake_timeout_(options.handshake_timeout),
        endpoint_(ParseSignalingURL(options.url)),
        tls_(MakeTlsContext(options.extra_trust_anchors)) {}

  // Dialer:
  Result<std::unique_ptr<Connection>> Dial(std::stop_token stop) override {
    if (!endpoint_) return Fail(endpoint_.error());
    if (!tls_) return Fail(tls_.error());
    if (stop.stop_requested()) return Fail(ErrDialStopped());
    if (!net_.Running()) return Fail(ErrNetNotRunning());
    auto state =
        std::make_shared<ConnState>(IoContextOf(net_), *tls_, *endpoint_, handshake_timeout_);
    state->BeginDial();
    auto conn = std::make_unique<WebSocketConnection>(state);
    Result<void> dialed = state->AwaitDial(stop);
    // Stopped while dialing, or the dial completed after the stop: either way
    // the caller gets no connection, and closing it ends what is in flight.
    if (!dialed || stop.stop_requested()) {
      conn->Close();
      if (stop.stop_requested()) return Fail(ErrDialStopped());
      return Fail(dialed.error());
    }
    return std::unique_ptr<Connection>(std::move(conn));
  }

 private:
  NetContext& net_;
  const std::chrono::nanoseconds handshake_timeout_;
  const Result<SignalingEndpoint> endpoint_;
  const Result<std::shared_ptr<ssl::context>> tls_;
};

}  // namespace

std::unique_ptr<Dialer> NewWebSocketDialer(NetContext& net, WebSocketDialerOptions options) {
  return std::make_unique<WebSocketDialer>(net, std::move(options));
}

}  // namespace qv::signaling
