#include "testing/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace qv::test {

std::string HttpTestServer::Request::Header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

HttpTestServer::HttpTestServer(Handler handler)
    : HttpTestServer(
          IndexedHandler([h = std::move(handler)](const Request& req, int) { return h(req); })) {}

HttpTestServer::HttpTestServer(IndexedHandler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

HttpTestServer::~HttpTestServer() {
  if (thread_.joinable()) {
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::vector<HttpTestServer::Request> HttpTestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HttpTestServer::AwaitRequests(std::size_t n, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, bound, [&] { return requests_.size() >= n; });
}

namespace {

std::string Build(int status, std::string_view content_type, std::string_view body,
                  std::string_view extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra_headers;
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace

std::string HttpTestServer::Response(int status, std::string_view body,
                                     std::string_view extra_headers) {
  return Build(status, "", body, extra_headers);
}

std::string HttpTestServer::JsonResponse(int status, std::string_view body,
                                         std::string_view extra_headers) {
  return Build(status, "application/json", body, extra_headers);
}

std::string HttpTestServer::Redirect(int status, std::string_view location) {
  return Response(status, "moved", "Location: " + std::string(location) + "\r\n");
}

bool HttpTestServer::WaitReadable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void HttpTestServer::Serve() {
  while (WaitReadable(listen_fd_)) {
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    const bool keep_serving = ServeOne(conn);
    ::close(conn);
    if (!keep_serving) return;
  }
}

bool HttpTestServer::ReadMore(int conn, std::string& into, bool& stopping) {
  if (!WaitReadable(conn)) {
    stopping = true;
    return false;
  }
  char buf[16384];
  const ssize_t n = ::read(conn, buf, sizeof(buf));
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool HttpTestServer::ServeOne(int conn) {
  bool stopping = false;
  std::string in;
  std::size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(conn, in, stopping)) return !stopping;
  }
  Request req;
  const std::size_t line_end = in.find("\r\n");
  const std::string line = in.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  req.method = line.substr(0, sp1);
  req.target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (std::size_t pos = line_end + 2; pos < head_end;) {
    const std::size_t end = in.find("\r\n", pos);
    const std::string header = in.substr(pos, end - pos);
    pos = end + 2;
    const std::size_t colon = header.find(':');
    if (colon == std::string::npos) continue;
    std::string name = header.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t value_at = header.find_first_not_of(' ', colon + 1);
    req.headers[name] = value_at == std::string::npos ? "" : header.substr(value_at);
  }
  const auto length_header = req.headers.find("content-length");
  const std::size_t length = length_header == req.headers.end()
                                 ? 0
                                 : std::strtoul(length_header->second.c_str(), nullptr, 10);
  while (in.size() < head_end + 4 + length) {
    if (!ReadMore(conn, in, stopping)) return !stopping;
  }
  req.body = in.substr(head_end + 4, length);
  int index;
  {
    std::lock_guard lock(mu_);
    index = static_cast<int>(requests_.size());
    requests_.push_back(req);
  }
  arrived_.notify_all();
  const Reply reply = handler_(req, index);
  std::size_t sent = 0;
  while (sent < reply.bytes.size()) {
    const ssize_t n =
        ::send(conn, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (reply.hold_open) {
    // Until the client hangs up (readable at end of stream) or we stop.
    char buf[256];
    while (true) {
      if (!WaitReadable(conn)) return false;
      if (::read(conn, buf, sizeof(buf)) <= 0) break;
    }
  }
  return true;
}

}  // namespace qv::test
