// A blocking HTTP/1.1 server on 127.0.0.1 that plays a service in tests. One
// thread accepts connections one at a time and answers one request on each
// with the bytes the test's handler returns, after reading the whole request
// (head and Content-Length body) so the test can look at what arrived, then
// closes the connection. A reply may instead hold the connection open
// without a further byte until the client hangs up or the server is
// destroyed: a service that never answers or stalls in the middle of a body.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::test {

class HttpTestServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names, values as sent
    std::string body;
    // The value of a header by its lower-case name, or "".
    std::string Header(const std::string& name) const;
  };
  struct Reply {
    std::string bytes;       // status line, headers and body, sent as they are
    bool hold_open = false;  // afterwards, keep the connection open and silent
  };
  // Called on the server's thread with the request and its 0-based number.
  using IndexedHandler = std::function<Reply(const Request&, int index)>;
  using Handler = std::function<Reply(const Request&)>;

  // port() is 0 when the server could not start.
  explicit HttpTestServer(IndexedHandler handler);
  explicit HttpTestServer(Handler handler);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Origin() const { return "http://" + Host(); }
  std::string SignalingURL() const { return "ws://" + Host() + "/ws"; }

  std::vector<Request> Requests() const;

  // Waits in real time, at most `bound`, until n requests have arrived.
  bool AwaitRequests(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10));

  // A complete answer with Content-Length and "Connection: close".
  static std::string Response(int status, std::string_view body = "",
                              std::string_view extra_headers = "");
  // The same with "Content-Type: application/json".
  static std::string JsonResponse(int status, std::string_view body,
                                  std::string_view extra_headers = "");
  static std::string Redirect(int status, std::string_view location);

 private:
  bool WaitReadable(int fd);
  void Serve();
  // False when the server is being destroyed.
  bool ServeOne(int conn);
  // Reads once more into `into`; false at end of stream or when stopping.
  bool ReadMore(int conn, std::string& into, bool& stopping);

  IndexedHandler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::condition_variable arrived_;
  std::thread thread_;
};

}  // namespace qv::test
