#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "gtest/gtest.h"
#include "testing/http_test_server.h"
#include "testing/ports.h"
#include "testing/wait_until.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Sends `request` to the loopback port and reads until the server closes.
std::string Exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

TEST(HttpTestServerTest, RecordsRequestsWithBodiesAndAnswersInOrder) {
  HttpTestServer server([](const HttpTestServer::Request& req, int index) {
    return HttpTestServer::Reply{
        HttpTestServer::JsonResponse(index == 0 ? 201 : 404, req.method + " " + req.target)};
  });
  ASSERT_NE(server.port(), 0);
  const std::string first = Exchange(
      server.port(),
      "POST /up?x=1 HTTP/1.1\r\nHost: h\r\nX-Token:  t1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(first,
            "HTTP/1.1 201 Test\r\nContent-Type: application/json\r\nContent-Length: 12\r\n"
            "Connection: close\r\n\r\nPOST /up?x=1");
  const std::string second = Exchange(server.port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(second.substr(0, 19), "HTTP/1.1 404 Test\r\n");
  ASSERT_TRUE(server.AwaitRequests(2, 1s));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "hello");
  EXPECT_EQ(requests[0].Header("x-token"), "t1");
  EXPECT_EQ(requests[0].Header("absent"), "");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(server.Origin(), "http://127.0.0.1:" + std::to_string(server.port()));
}

TEST(HttpTestServerTest, AHeldConnectionEndsWhenTheServerIsDestroyed) {
  std::string reply;
  std::thread client;
  {
    HttpTestServer server([](const HttpTestServer::Request&) {
      return HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", true};
    });
    const int port = server.port();
    client = std::thread([&reply, port] { reply = Exchange(port, "GET / HTTP/1.1\r\n\r\n"); });
    ASSERT_TRUE(server.AwaitRequests(1));
  }  // destroying the server must not wait for the client
  client.join();
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
}

TEST(BoundPortTest, KeepsThePortItWasGiven) {
  for (auto kind : {BoundPort::Kind::kUdp, BoundPort::Kind::kTcp}) {
    auto a = BoundPort::Take(kind);
    auto b = BoundPort::Take(kind);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(a->port(), 0);
    EXPECT_NE(a->port(), b->port());
    // Nobody else can take it while it is held.
    const int other =
        ::socket(AF_INET, (kind == BoundPort::Kind::kUdp ? SOCK_DGRAM : SOCK_STREAM), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(a->port());
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(other);
    BoundPort moved = std::move(*a);
    EXPECT_EQ(a->fd(), -1);
    EXPECT_GE(moved.fd(), 0);
  }
}

TEST(BoundPortTest, ARefusingPortRefusesConnections) {
  auto port = BoundPort::Take(BoundPort::Kind::kTcpRefused);
  ASSERT_TRUE(port.has_value());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port->port());
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(fd);
}

TEST(WaitUntilTest, AnswersWhetherTheConditionHeldInTime) {
  std::atomic<bool> flag{false};
  std::thread setter([&] { flag = true; });
  EXPECT_TRUE(WaitUntil([&] { return flag.load(); }, 10s));
  setter.join();
  EXPECT_FALSE(WaitUntil([] { return false; }, 20ms));
  int checks = 0;
  EXPECT_FALSE(WaitUntil([&] { return ++checks < 0; }, 0ms));
  EXPECT_EQ(checks, 1);
}

}  // namespace
}  // namespace qv::test
