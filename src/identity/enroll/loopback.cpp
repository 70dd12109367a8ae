#include "identity/enroll/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "core/format.h"
#include "identity/enroll/pkce.h"

namespace qv::enroll {

// ---- CallbackSlot -------------------------------------------------------------

bool CallbackSlot::Offer(Callback callback) {
  {
    std::lock_guard lock(mu_);
    if (offered_) {
      Cleanse(callback.code);
      return false;
    }
    offered_ = true;
    value_ = std::move(callback);
  }
  cv_.notify_all();
  return true;
}

std::optional<Callback> CallbackSlot::Wait(Clock& clock, std::stop_token st,
                                           std::chrono::nanoseconds wait) {
  std::unique_lock lock(mu_);
  if (!WaitFor(clock, lock, cv_, st, wait, [this] { return value_.has_value(); })) {
    return std::nullopt;
  }
  std::optional<Callback> out = std::move(value_);
  value_.reset();
  return out;
}

// ---- Query ------------------------------------------------------------------

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string FirstQueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, eq));
    if (!name || *name != key) continue;
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    return std::move(*value);
  }
  return "";
}

// ---- CallbackHandler -----------------------------------------------------------

namespace {

bool WellFormedCode(std::string_view code) {
  if (code.size() != 43) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

HttpReply PlainText(int status, std::string body) {
  return HttpReply{.status = status,
                   .headers = {{"Content-Type", "text/plain; charset=utf-8"},
                               {"X-Content-Type-Options", "nosniff"}},
                   .body = std::move(body)};
}

HttpReply NotFound() { return PlainText(404, "404 page not found\n"); }

}  // namespace

CallbackHandler::CallbackHandler(int port, std::string state, PageFn page,
                                 std::shared_ptr<CallbackSlot> slot)
    : host_("127.0.0.1:" + std::to_string(port)),
      state_(std::move(state)),
      page_(std::move(page)),
      slot_(std::move(slot)) {}

CallbackHandler::~CallbackHandler() { Cleanse(state_); }

HttpReply CallbackHandler::Page(int status, PageResult result) const {
  HttpReply reply{.status = status,
                  .headers = {{"Content-Type", "text/html; charset=utf-8"},
                              {"Cache-Control", "no-store"},
                              {"Referrer-Policy", "no-referrer"},
                              {"Content-Security-Policy", std::string(kPageCSP)}},
                  .body = {}};
  if (page_) reply.body = page_(result);
  return reply;
}

HttpReply CallbackHandler::Handle(const HttpRequest& request) const {
  const std::string_view target = request.target;
  const std::size_t qmark = target.find('?');
  const std::string_view path = target.substr(0, qmark);
  const std::string_view query =
      qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);
  // Another Host is another page as far as this server is concerned, which
  // also keeps a page of another site that rebinds its name to 127.0.0.1
  // away from the callback.
  if (request.method != "GET" || path != kCallbackPath || request.host != host_) {
    return NotFound();
  }

  std::string s = FirstQueryValue(query, "s");
  const bool state_ok =
      s.size() == state_.size() && CRYPTO_memcmp(s.data(), state_.data(), s.size()) == 0;
  Cleanse(s);
  if (!state_ok) return Page(400, PageResult::kRefused);

  if (FirstQueryValue(query, "error") == "cancelled") {
    HttpReply reply = Page(200, PageResult::kCancelled);
    slot_->Offer(Callback{.code = {}, .cancelled = true, .pin = {}});
    return reply;
  }

  std::string code = FirstQueryValue(query, "code");
  if (WellFormedCode(code)) {
    const FirmPinParse pin =
        ParseFirmPin(FirstQueryValue(query, "jf"), FirstQueryValue(query, "js"),
                     FirstQueryValue(query, "jh"), FirstQueryValue(query, "jn"));
    if (pin.acceptable) {
      HttpReply reply = Page(200, PageResult::kDone);
      slot_->Offer(Callback{.code = std::move(code), .cancelled = false, .pin = pin.pin});
      return reply;
    }
  }
  Cleanse(code);
  return Page(400, PageResult::kRefused);
}

// ---- LoopbackListener ----------------------------------------------------------

Result<LoopbackListener> LoopbackListener::Listen() {
  auto fail = [](std::string_view op) {
    return Fail(Errorf("enroll: loopback listener: %w",
                       ErrnoError(std::string(op) + " tcp 127.0.0.1:0", errno)));
  };
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail("bind");
  if (::listen(fd.get(), 16) != 0) return fail("listen");
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail("getsockname");
  }
  return LoopbackListener(std::move(fd), ntohs(addr.sin_port));
}

// ---- LoopbackServer ------------------------------------------------------------

namespace {

using Steady = std::chrono::steady_clock;

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Status";
  }
}

std::string Serialize(const HttpReply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    std::string(ReasonPhrase(reply.status)) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += reply.body;
  return out;
}

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::size_t HeadEnd(std::string_view in) {
  const std::size_t crlf = in.find("\r\n\r\n");
  const std::size_t lf = in.find("\n\n");
  std::size_t end = std::string_view::npos;
  if (crlf != std::string_view::npos) end = crlf + 4;
  if (lf != std::string_view::npos && (end == std::string_view::npos || lf + 2 < end)) end = lf + 2;
  return end;
}

std::optional<HttpRequest> ParseHead(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
  }
  if (lines.empty()) return std::nullopt;

  HttpRequest req;
  const std::string_view request_line = lines[0];
  const std::size_t sp1 = request_line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  const std::size_t sp2 = request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  const std::string_view method = request_line.substr(0, sp1);
  const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = request_line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) return std::nullopt;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  req.method = std::string(method);
  req.target = std::string(target);

  int hosts = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line[0] == ' ' || line[0] == '\t') return std::nullopt;  // obsolete folding
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (EqualFoldAscii(line.substr(0, colon), "Host")) {
      ++hosts;
      req.host = std::string(value);
    }
  }
  // HTTP/1.1 requires exactly one Host; HTTP/1.0 may leave it out.
  if (hosts > 1 || (hosts == 0 && version == "HTTP/1.1")) return std::nullopt;
  return req;
}

namespace {

enum class Phase { kReading, kWriting, kDraining };

struct Conn {
  UniqueFd fd;
  Phase phase = Phase::kReading;
  Steady::time_point deadline;
  std::string in;
  std::string out;
  std::size_t sent = 0;
  std::size_t drained = 0;
};

// How long and how much a finished connection may still send us before we
// close it: enough for a request body that arrived after its head, so the
// close does not reset the connection before the client read our answer.
constexpr std::chrono::milliseconds kLinger{1000};
constexpr std::size_t kMaxDrainBytes = 64 * 1024;

}  // namespace

struct LoopbackServer::Loop {
  UniqueFd listen_fd;
  UniqueFd wake_read;
  UniqueFd wake_write;
  Handler handler;
  Limits limits;

  std::mutex mu;
  bool stopping = false;         // guarded by mu
  Steady::time_point grace_end;  // guarded by mu

  void Run();
  void Accept(std::vector<Conn>& conns);
  // False when the connection is finished and should be closed.
  bool Step(Conn& c, short revents);
  void Answer(Conn& c, const HttpReply& reply);
};

void LoopbackServer::Loop::Answer(Conn& c, const HttpReply& reply) {
  // The head held the callback's code and state; they are not kept.
  Cleanse(c.in);
  c.out = Serialize(reply);
  c.sent = 0;
  c.phase = Phase::kWriting;
  c.deadline = Steady::now() + limits.write_timeout;
}

void LoopbackServer::Loop::Accept(std::vector<Conn>& conns) {
  while (listen_fd) {
    UniqueFd fd(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;  // EAGAIN: nothing more waiting; other errors: try at the next wake
    if (conns.size() >= limits.max_connections) continue;  // closed at once
    Conn c;
    c.fd = std::move(fd);
    c.deadline = Steady::now() + limits.read_timeout;
    conns.push_back(std::move(c));
  }
}

bool LoopbackServer::Loop::Step(Conn& c, short revents) {
  char buf[4096];
  switch (c.phase) {
    case Phase::kReading: {
      if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
      const ssize_t n = ::recv(c.fd.get(), buf, sizeof(buf), 0);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.in.append(buf, static_cast<std::size_t>(n));
      OPENSSL_cleanse(buf, static_cast<std::size_t>(n));
      const std::size_t end = HeadEnd(c.in);
      if (end == std::string::npos || end > limits.max_header_bytes) {
        if (c.in.size() > limits.max_header_bytes) {
          Answer(c, HttpReply{.status = 431,
                              .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                              .body = "431 Request Header Fields Too Large"});
        }
        return true;
      }
      auto request = ParseHead(std::string_view(c.in).substr(0, end));
      if (!request) {
        Answer(c, HttpReply{.status = 400,
                            .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                            .body = "400 Bad Request"});
        return true;
      }
      const HttpReply reply = handler(*request);
      Cleanse(request->target);
      Answer(c, reply);
      return true;
    }
    case Phase::kWriting: {
      if ((revents & (POLLOUT | POLLHUP | POLLERR)) == 0) return true;
      const ssize_t n =
          ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.sent += static_cast<std::size_t>(n);
      if (c.sent < c.out.size()) return true;
      ::shutdown(c.fd.get(), SHUT_WR);
      c.phase = Phase::kDraining;
      c.deadline = std::min(c.deadline, Steady::now() + kLinger);
      return true;
    }
    case Phase::kDraining: {
      if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
      const ssize_t n = ::recv(c.fd.get(), buf, sizeof(buf), 0);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.drained += static_cast<std::size_t>(n);
      return c.drained <= kMaxDrainBytes;
    }
  }
  return false;
}

void LoopbackServer::Loop::Run() {
  std::vector<Conn> conns;
  std::vector<pollfd> fds;
  while (true) {
    bool stop = false;
    Steady::time_point grace;
    {
      std::lock_guard lock(mu);
      stop = stopping;
      grace = grace_end;
    }
    const auto now = Steady::now();
    if (stop) {
      listen_fd.reset();
      std::erase_if(conns, [](const Conn& c) { return c.phase == Phase::kReading; });
      if (conns.empty() || now >= grace) return;
    }
    std::erase_if(conns, [now](const Conn& c) { return c.deadline <= now; });

    fds.clear();
    fds.push_back({wake_read.get(), POLLIN, 0});
    fds.push_back({listen_fd ? listen_fd.get() : -1, POLLIN, 0});
    auto next = stop ? grace : Steady::time_point::max();
    for (const Conn& c : conns) {
      fds.push_back(
          {c.fd.get(), static_cast<short>(c.phase == Phase::kWriting ? POLLOUT : POLLIN), 0});
      next = std::min(next, c.deadline);
    }
    int timeout_ms = -1;
    if (next != Steady::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60000));
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) return;

    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(wake_read.get(), drain, sizeof(drain)) > 0) {
      }
    }
    // Connections first: accepting appends to `conns`, and the poll results
    // below are for the connections polled.
    std::vector<bool> keep(conns.size(), true);
    for (std::size_t i = 0; i < conns.size(); ++i) {
      const short revents = fds[i + 2].revents;
      if (revents != 0) keep[i] = Step(conns[i], revents);
    }
    std::size_t i = 0;
    std::erase_if(conns, [&](const Conn&) { return !keep[i++]; });
    if (fds[1].revents != 0) Accept(conns);
  }
}

LoopbackServer::LoopbackServer(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {
  thread_ = std::thread([l = loop_.get()] { l->Run(); });
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Start(LoopbackListener listener,
                                                              Handler handler, Limits limits) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail(Errorf("enroll: loopback server: %w", ErrnoError("pipe", errno)));
  }
  auto loop = std::make_unique<Loop>();
  loop->wake_read.reset(pipe_fds[0]);
  loop->wake_write.reset(pipe_fds[1]);
  loop->listen_fd = listener.TakeFd();
  loop->handler = std::move(handler);
  loop->limits = limits;
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(loop)));
}

void LoopbackServer::Shutdown(std::chrono::milliseconds grace) {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(loop_->mu);
    loop_->stopping = true;
    loop_->grace_end = Steady::now() + grace;
  }
  const char byte = 1;
  (void)!::write(loop_->wake_write.get(), &byte, 1);
  thread_.join();
}

LoopbackServer::~LoopbackServer() { Shutdown(std::chrono::milliseconds(0)); }

}  // namespace qv::enroll
