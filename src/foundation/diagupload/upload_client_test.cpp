#include "foundation/diagupload/upload_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "testing/http_test_server.h"
#include "testing/ports.h"

namespace qv::diagupload {
namespace {

using namespace std::chrono_literals;
using LoopbackService = qv::test::HttpTestServer;
using Reply = LoopbackService::Reply;

constexpr char kToken[] = "upl-7Hq2-zz";
constexpr char kPath[] = "/api/diagnostics/reports/r1/host";

UploadClient ClientFor(const LoopbackService& server, std::chrono::milliseconds timeout = 10s) {
  return UploadClient("http", server.Host(), timeout, RealClock());
}

TEST(UploadClientTest, PutsTheBodyWithTokenAndType) {
  LoopbackService server([](const auto&, int) { return Reply{LoopbackService::Response(201)}; });
  ASSERT_NE(server.port(), 0);
  static constexpr char kBody[] = "\x1f\x8b\x08\x00 binary \0 body";
  const std::string body(kBody, sizeof(kBody) - 1);
  auto status = ClientFor(server).Put({}, server.Origin() + kPath, body, kToken);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(*status, 201);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, kPath);
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].headers.at("x-quorvane-upload-token"), kToken);
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/gzip");
  EXPECT_EQ(requests[0].headers.count("expect"), 0u);
}

TEST(UploadClientTest, AnyFinalStatusIsTheAnswer) {
  for (int code : {200, 204, 300, 304, 400, 404, 429, 500, 503}) {
    SCOPED_TRACE(code);
    LoopbackService server(
        [code](const auto&, int) { return Reply{LoopbackService::Response(code, "{}")}; });
    auto status = ClientFor(server).Put({}, server.Origin() + kPath, "gz", kToken);
    ASSERT_TRUE(status.has_value()) << status.error().Text();
    EXPECT_EQ(*status, code);
  }
}

TEST(UploadClientTest, LargeAnswerBodyIsNotAnError) {
  const std::string big(4 << 20, 'x');
  LoopbackService server([&big](const auto&, int) {
    return Reply{LoopbackService::Response(200, big), /*hold_open=*/false};
  });
  auto status = ClientFor(server).Put({}, server.Origin() + kPath, "gz", kToken);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(*status, 200);
}

TEST(UploadClientTest, ReadsNoMoreThanFourKilobytesOfTheAnswer) {
  // The answer promises 10 MB but sends 8 KiB and goes silent: a client that
  // read on would wait for the time limit.
  LoopbackService server([](const auto&, int) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n" + std::string(8192, 'x'),
                 /*hold_open=*/true};
  });
  auto status = ClientFor(server, 5s).Put({}, server.Origin() + kPath, "gz", kToken);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(*status, 200);
}

TEST(UploadClientTest, FollowsRedirectsOnlyWithinTheOrigin) {
  LoopbackService elsewhere([](const auto&, int) { return Reply{LoopbackService::Response(200)}; });
  const struct {
    const char* name;
    int code;
    std::string location;  // "{o}" stands for the origin
    bool want_ok;
    std::string second_method;  // of the followed request; empty when none is made
  } kCases[] = {
      {"307 repeats the PUT", 307, "{o}/api/next", true, "PUT"},
      {"308 relative", 308, "/api/next", true, "PUT"},
      {"302 becomes a GET", 302, "{o}/api/next", true, "GET"},
      {"303 becomes a GET", 303, "/api/next", true, "GET"},
      {"301 becomes a GET", 301, "/api/next?x", true, "GET"},
      {"other port", 307, elsewhere.Origin() + "/api/next", false, ""},
      {"other scheme", 307, "https://{h}/api/next", false, ""},
      {"same address, other name", 307, "http://localhost:{p}/api/next", false, ""},
      {"scheme-relative elsewhere", 307, "//example.invalid/x", false, ""},
      {"not http", 307, "ftp://{h}/x", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string location;
    LoopbackService server([&](const LoopbackService::Request&, int index) {
      return Reply{index == 0 ? LoopbackService::Redirect(c.code, location)
                              : LoopbackService::Response(200)};
    });
    location = c.location;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{o}", server.Origin()},
                                   {"{h}", server.Host()},
                                   {"{p}", std::to_string(server.port())}}) {
      if (auto at = location.find(from); at != std::string::npos)
        location.replace(at, from.size(), to);
    }
    auto status = ClientFor(server).Put({}, server.Origin() + kPath, "gz-body", kToken);
    const auto requests = server.Requests();
    if (c.want_ok) {
      ASSERT_TRUE(status.has_value()) << status.error().Text();
      EXPECT_EQ(*status, 200);
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_TRUE(requests[1].target.starts_with("/api/next")) << requests[1].target;
      EXPECT_EQ(requests[1].method, c.second_method);
      EXPECT_EQ(requests[1].body, c.second_method == "PUT" ? "gz-body" : "");
      EXPECT_EQ(requests[1].headers.at("x-quorvane-upload-token"), kToken);
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_TRUE(Is(status.error(), ErrCrossOriginRedirect())) << status.error().Text();
      EXPECT_EQ(requests.size(), 1u);
    }
    if (!status) {
      EXPECT_EQ(status.error().Text().find(kToken), std::string::npos);
    }
  }
  EXPECT_TRUE(elsewhere.Requests().empty()) << "the token left the origin";
}

TEST(UploadClientTest, StopsAtTheTenthRequestOfAChain) {
  for (const int redirects : {9, 10}) {
    SCOPED_TRACE(redirects);
    LoopbackService server([redirects](const LoopbackService::Request&, int index) {
      if (index < redirects) {
        return Reply{LoopbackService::Redirect(307, "/hop" + std::to_string(index + 1))};
      }
      return Reply{LoopbackService::Response(200)};
    });
    auto status = ClientFor(server).Put({}, server.Origin() + kPath, "gz", kToken);
    if (redirects == 9) {
      ASSERT_TRUE(status.has_value()) << status.error().Text();
      EXPECT_EQ(*status, 200);
      EXPECT_EQ(server.Requests().size(), 10u);
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_TRUE(Is(status.error(), ErrTooManyRedirects())) << status.error().Text();
      EXPECT_EQ(server.Requests().size(), 10u);
    }
  }
}

TEST(UploadClientTest, ResolvesRelativeTargetsAgainstTheAnsweringURL) {
  LoopbackService server([](const LoopbackService::Request&, int index) {
    return Reply{index == 0 ? LoopbackService::Redirect(307, "again")
                            : LoopbackService::Response(200)};
  });
  auto status = ClientFor(server).Put({}, server.Origin() + kPath, "gz", kToken);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/api/diagnostics/reports/r1/again");
}

TEST(UploadClientTest, RedirectWithoutTargetIsTheAnswer) {
  LoopbackService server([](const auto&, int) { return Reply{LoopbackService::Response(302)}; });
  auto status = ClientFor(server).Put({}, server.Origin() + kPath, "gz", kToken);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(*status, 302);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(UploadClientTest, StalledServiceTimesOutForTheWholeChain) {
  const struct {
    const char* name;
    std::string stall;  // the answer that then goes silent
    bool after_redirect;
  } kCases[] = {
      {"no answer at all", "", false},
      {"head without body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false},
      {"silence after a redirect", "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LoopbackService server([&c](const LoopbackService::Request&, int index) {
      if (c.after_redirect && index == 0) return Reply{LoopbackService::Redirect(307, "/next")};
      return Reply{c.stall, /*hold_open=*/true};
    });
    const auto start = std::chrono::steady_clock::now();
    auto status = ClientFor(server, 300ms).Put({}, server.Origin() + kPath, "gz", kToken);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(Is(status.error(), ErrRequestTimeout())) << status.error().Text();
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
  }
}

TEST(UploadClientTest, StopEndsTheExchangePromptly) {
  LoopbackService server([](const auto&, int) { return Reply{"", /*hold_open=*/true}; });
  std::stop_source stop;
  std::optional<Result<long>> got;
  std::thread put([&] {
    got = ClientFor(server, 60s).Put(stop.get_token(), server.Origin() + kPath, "gz", kToken);
  });
  ASSERT_TRUE(server.AwaitRequests(1));
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  put.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(Is(got->error(), ErrCanceled())) << got->error().Text();
}

TEST(UploadClientTest, TokenThatCannotBeAHeaderIsNeverSent) {
  LoopbackService server([](const auto&, int) { return Reply{LoopbackService::Response(200)}; });
  for (const std::string& token : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"),
                                   std::string("a\0b", 3), std::string("a\x7f")}) {
    auto status = ClientFor(server).Put({}, server.Origin() + kPath, "gz", token);
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(Is(status.error(), ErrInvalidTokenHeader()));
    EXPECT_EQ(status.error().Text().find(token), std::string::npos);
  }
  EXPECT_TRUE(server.Requests().empty());
  // A tab is a legal header byte.
  auto status = ClientFor(server).Put({}, server.Origin() + kPath, "gz", "a\tb");
  ASSERT_TRUE(status.has_value()) << status.error().Text();
}

TEST(UploadClientTest, RefusedConnectionIsATransportError) {
  // Held, so no one else can take the port while the test expects a refusal.
  auto refusing = qv::test::BoundPort::Take(qv::test::BoundPort::Kind::kTcpRefused);
  ASSERT_TRUE(refusing.has_value()) << refusing.error().Text();
  const std::string origin_host = "127.0.0.1:" + std::to_string(refusing->port());
  UploadClient client("http", origin_host, 5s, RealClock());
  auto status = client.Put({}, "http://" + origin_host + kPath, "gz", kToken);
  ASSERT_FALSE(status.has_value());
  EXPECT_FALSE(Is(status.error(), ErrRequestTimeout()));
  EXPECT_NE(status.error().Text().find("Put \"http://" + origin_host), std::string::npos)
      << status.error().Text();
}

}  // namespace
}  // namespace qv::diagupload
