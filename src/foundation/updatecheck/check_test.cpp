#include "foundation/updatecheck/check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/fake_clock.h"
#include "core/json.h"
#include "foundation/buildinfo/buildinfo.h"
#include "foundation/updatecheck/fetch.h"
#include "testing/http_test_server.h"
#include "testing/ports.h"

namespace qv::buildinfo {
namespace {

using namespace std::chrono_literals;
using qv::test::HttpTestServer;

constexpr const char* kRunningID = "20261211T111005Z";
constexpr const char* kNewerID = "20261212T080000Z";
constexpr const char* kLatestPath = "/api/downloads/latest/macos-universal";
constexpr const char* kNewerPath = "/api/downloads/file/macos-universal/20261212T080000Z";
const std::string kDigest(64, 'a');

Version Running() {
  return Version{.product = "Quorvane",
                 .version = kRunningID,
                 .build_id = kRunningID,
                 .build_time_utc = "2026-12-11T11:10:05Z",
                 .platform = "darwin",
                 .arch = "amd64",
                 .development = false};
}

// Valid metadata for a build newer than Running(), in the service's key order.
json::Value NewerArtifact() {
  json::Value a = json::Value::object();
  a["id"] = "macos-universal";
  a["kind"] = "portable-host";
  a["platform"] = "darwin";
  a["arch"] = "universal";
  a["build_id"] = kNewerID;
  a["built_at"] = "2026-12-12T08:00:00Z";
  a["file_name"] = "Zelmiranth-mac.dmg";
  a["size_bytes"] = 104857600;
  a["sha256"] = kDigest;
  a["download_path"] = kNewerPath;
  return a;
}

std::string Body(const json::Value& v) { return json::Write(v); }

// Serves the latest-artifact metadata at kLatestPath and 404 elsewhere.
HttpTestServer::Handler ServeMetadata(std::string body) {
  return [body](const HttpTestServer::Request& req) {
    if (req.target != kLatestPath)
      return HttpTestServer::Reply{HttpTestServer::JsonResponse(404, "")};
    return HttpTestServer::Reply{HttpTestServer::JsonResponse(200, body)};
  };
}

CheckOptions Options(std::chrono::milliseconds timeout = 2s) {
  return CheckOptions{.timeout = timeout, .max_redirects = 2, .max_body = 16384};
}

// The refusal expected of a case: a fixed error it must wrap, or a text it
// must begin with.
struct Refusal {
  const Error* is = nullptr;
  const char* prefix = nullptr;
};

void ExpectRefused(const Result<UpdateInfo>& got, const Refusal& want) {
  ASSERT_FALSE(got.has_value()) << "offered " << got->version;
  if (want.is != nullptr) {
    EXPECT_TRUE(Is(got.error(), *want.is)) << got.error().Text();
  }
  if (want.prefix != nullptr) {
    EXPECT_TRUE(got.error().Text().starts_with(want.prefix)) << got.error().Text();
  }
}

TEST(UpdateCheckTest, OffersANewerOfficialBuild) {
  HttpTestServer server(ServeMetadata(Body(NewerArtifact())));
  ASSERT_NE(server.port(), 0);

  auto got =
      CheckPlatform(Context::Background(), server.SignalingURL(), "darwin", Running(), Options());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (UpdateInfo{.available = true,
                              .version = kNewerID,
                              .download_url = server.Origin() + kNewerPath}));

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kLatestPath);
  EXPECT_EQ(requests[0].Header("accept"), "application/json");

  // The public form answers the same.
  EXPECT_EQ(CheckForPlatform(Context::Background(), server.SignalingURL(), "darwin", Running()),
            *got);
}

TEST(UpdateCheckTest, MetadataMustDescribeExactlyThisArtifact) {
  using Edit = std::function<void(json::Value&)>;
  const struct {
    const char* name;
    Edit edit;
    std::optional<Refusal> refusal;  // nullopt: the update is offered
  } kCases[] = {
      {"unknown keys are ignored", [](json::Value& a) { a["channel"] = "beta"; }, std::nullopt},
      {"half a second newer within the same second",
       [](json::Value& a) {
         a["build_id"] = kRunningID;
         a["built_at"] = "2026-12-11T11:10:05.5Z";
         a["download_path"] = "/api/downloads/file/macos-universal/20261211T111005Z";
       },
       std::nullopt},
      {"same build time",
       [](json::Value& a) {
         a["build_id"] = kRunningID;
         a["built_at"] = "2026-12-11T11:10:05Z";
         a["download_path"] = "/api/downloads/file/macos-universal/20261211T111005Z";
       },
       Refusal{&ErrNotNewer()}},
      {"older build",
       [](json::Value& a) {
         a["build_id"] = "20261210T000000Z";
         a["built_at"] = "2026-12-10T00:00:00Z";
         a["download_path"] = "/api/downloads/file/macos-universal/20261210T000000Z";
       },
       Refusal{&ErrNotNewer()}},
      {"upper-case digest", [](json::Value& a) { a["sha256"] = std::string(64, 'A'); },
       Refusal{&ErrMetadataMismatch()}},
      {"short digest", [](json::Value& a) { a["sha256"] = std::string(63, 'a'); },
       Refusal{&ErrMetadataMismatch()}},
      {"missing digest", [](json::Value& a) { a.erase("sha256"); },
       Refusal{&ErrMetadataMismatch()}},
      {"zero size", [](json::Value& a) { a["size_bytes"] = 0; }, Refusal{&ErrMetadataMismatch()}},
      {"negative size", [](json::Value& a) { a["size_bytes"] = -1; },
       Refusal{&ErrMetadataMismatch()}},
      {"size as text", [](json::Value& a) { a["size_bytes"] = "100"; }, Refusal{nullptr, "json: "}},
      {"fractional size", [](json::Value& a) { a["size_bytes"] = 1.5; },
       Refusal{nullptr, "json: "}},
      {"digest as number", [](json::Value& a) { a["sha256"] = 7; }, Refusal{nullptr, "json: "}},
      {"other id", [](json::Value& a) { a["id"] = "windows-x64"; },
       Refusal{&ErrMetadataMismatch()}},
      {"other kind", [](json::Value& a) { a["kind"] = "portable-host-legacy"; },
       Refusal{&ErrMetadataMismatch()}},
      {"other platform", [](json::Value& a) { a["platform"] = "windows"; },
       Refusal{&ErrMetadataMismatch()}},
      {"other arch", [](json::Value& a) { a["arch"] = "arm64"; }, Refusal{&ErrMetadataMismatch()}},
      {"other file name", [](json::Value& a) { a["file_name"] = "Zelmiranth.exe"; },
       Refusal{&ErrMetadataMismatch()}},
      {"keys match exactly",
       [](json::Value& a) {
         a["ID"] = a["id"];
         a.erase("id");
       },
       Refusal{&ErrMetadataMismatch()}},
      {"build time with offset",
       [](json::Value& a) { a["built_at"] = "2026-12-12T08:00:00+00:00"; },
       Refusal{&ErrBuildTimeNotUTC()}},
      {"build time and id disagree", [](json::Value& a) { a["built_at"] = "2026-12-12T08:00:01Z"; },
       Refusal{&ErrBuildTimeMismatch()}},
      {"malformed build id", [](json::Value& a) { a["build_id"] = "latest"; },
       Refusal{&ErrInvalidBuildID()}},
      {"download path of another build",
       [](json::Value& a) {
         a["download_path"] = "/api/downloads/file/macos-universal/20261212T080001Z";
       },
       Refusal{&ErrUnofficialPath()}},
      {"absolute download URL",
       [](json::Value& a) {
         a["download_path"] = std::string("https://evil.example.com") + kNewerPath;
       },
       Refusal{&ErrUnofficialPath()}},
      {"download path with query",
       [](json::Value& a) { a["download_path"] = std::string(kNewerPath) + "?x=1"; },
       Refusal{&ErrUnofficialPath()}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    json::Value artifact = NewerArtifact();
    c.edit(artifact);
    HttpTestServer server(ServeMetadata(Body(artifact)));
    ASSERT_NE(server.port(), 0);
    auto got =
        CheckPlatform(Context::Background(), server.SignalingURL(), "darwin", Running(), Options());
    if (!c.refusal) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_TRUE(got->available);
      EXPECT_EQ(got->download_url, server.Origin() + artifact["download_path"].get<std::string>());
      continue;
    }
    ExpectRefused(got, *c.refusal);
    // And the public form hides the reason behind "not available".
    EXPECT_EQ(CheckForPlatform(Context::Background(), server.SignalingURL(), "darwin", Running()),
              UpdateInfo{});
  }
}

TEST(UpdateCheckTest, BodyMustBeOneJSONObject) {
  const struct {
    const char* name;
    std::string body;
    Refusal refusal;
  } kCases[] = {
      {"truncated", R"({"id":"macos-universal")", {nullptr, "json: "}},
      {"empty", "", {nullptr, "json: "}},
      {"array", "[]", {nullptr, "json: "}},
      {"trailing data", Body(NewerArtifact()) + "{}", {nullptr, "json: "}},
      {"null reads as no fields", "null", {&ErrMetadataMismatch()}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(ServeMetadata(c.body));
    ASSERT_NE(server.port(), 0);
    ExpectRefused(
        CheckPlatform(Context::Background(), server.SignalingURL(), "darwin", Running(), Options()),
        c.refusal);
  }
}

TEST(UpdateCheckTest, OnlyStatus200Counts) {
  for (int status : {204, 304, 404, 500, 503}) {
    SCOPED_TRACE(status);
    // A valid artifact in the body must not sway it.
    const std::string body = Body(NewerArtifact());
    HttpTestServer server([&](const HttpTestServer::Request&) {
      return HttpTestServer::Reply{
          HttpTestServer::JsonResponse(status, status == 204 || status == 304 ? "" : body)};
    });
    ASSERT_NE(server.port(), 0);
    auto got =
        CheckPlatform(Context::Background(), server.SignalingURL(), "darwin", Running(), Options());
    ExpectRefused(got, {&ErrUnexpectedStatus()});
    EXPECT_NE(got.error().Text().find(std::to_string(status)), std::string::npos)
        << got.error().Text();
  }
}

// A body of exactly the limit is read; one byte more is refused, whether the
// size is announced up front or only found while reading.
TEST(UpdateCheckTest, BodyLimitIs16384Bytes) {
  const struct {
    const char* name;
    std::size_t size;
    bool announce_length;
    bool offered;
  } kCases[] = {
      {"exactly the limit, with length", 16384, true, true},
      {"exactly the limit, close-delimited", 16384, false, true},
      {"one byte over, with length", 16385, true, false},
      {"one byte over, close-delimited", 16385, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string body = Body(NewerArtifact());
    body.append(c.size - body.size(), ' ');
    ASSERT_EQ(body.size(), c.size);
    const std::string reply = c.announce_length
                                  ? HttpTestServer::JsonResponse(200, body)
                                  : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    HttpTestServer server(
        [&](const HttpTestServer::Request&) { return HttpTestServer::Reply{reply}; });
    ASSERT_NE(server.port(), 0);
    auto got =
        CheckPlatform(Context::Background(), server.SignalingURL(), "darwin", Running(), Options());
    if (c.offered) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_TRUE(got->available);
    } else {
      ExpectRefused(got, {&ErrBodyTooLarge()});
    }
  }
}

TEST(UpdateCheckTest, OversizedBodyStopsTheTransferAtOnce) {
  // Far more than the limit and then silence: only a check made while the
  // bytes arrive can end this before the time-out.
  HttpTestServer server([](const HttpTestServer::Request&) {
    return HttpTestServer::Reply{"HTTP/1.1 200 OK\r\n\r\n" + std::string(40000, ' '), true};
  });
  ASSERT_NE(server.port(), 0);
  ExpectRefused(
      CheckPlatform(Context::Background(), server.SignalingURL(), "darwin", Running(), Options(5s)),
      {&ErrBodyTooLarge()});
}

// Redirects are followed by us, not by libcurl: at most two, each on the
// metadata origin.
TEST(UpdateCheckTest, RedirectPolicy) {
  const struct {
    const char* name;
    int hops;       // redirects before the metadata
    int status;     // redirect status
    bool absolute;  // Location as an absolute URL on the same origin
    std::optional<Refusal> refusal;
    std::size_t requests;  // requests the server must have seen
  } kCases[] = {
      {"one relative 302", 1, 302, false, std::nullopt, 2},
      {"one absolute 301", 1, 301, true, std::nullopt, 2},
      {"303", 1, 303, false, std::nullopt, 2},
      {"307", 1, 307, false, std::nullopt, 2},
      {"two 308", 2, 308, true, std::nullopt, 3},
      {"a third redirect", 3, 302, false, Refusal{&ErrTooManyRedirects()}, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string body = Body(NewerArtifact());
    std::string origin;
    HttpTestServer server([&](const HttpTestServer::Request& req) {
      // kLatestPath -> /hop/1 -> /hop/2 -> ... -> metadata at /hop/<hops>.
      int at = 0;
      if (req.target.starts_with("/hop/")) at = std::stoi(req.target.substr(5));
      if (at == c.hops) return HttpTestServer::Reply{HttpTestServer::JsonResponse(200, body)};
      const std::string next = "/hop/" + std::to_string(at + 1);
      return HttpTestServer::Reply{
          HttpTestServer::Redirect(c.status, c.absolute ? origin + next : next)};
    });
    ASSERT_NE(server.port(), 0);
    origin = server.Origin();
    auto got =
        CheckPlatform(Context::Background(), server.SignalingURL(), "darwin", Running(), Options());
    if (c.refusal) {
      ExpectRefused(got, *c.refusal);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      // The download URL is built on the metadata origin, not the last hop.
      EXPECT_EQ(got->download_url, server.Origin() + kNewerPath);
    }
    EXPECT_EQ(server.Requests().size(), c.requests);
  }
}

TEST(UpdateCheckTest, RedirectOffTheOriginIsNotFollowed) {
  const std::string body = Body(NewerArtifact());
  std::string host;
  // Every target points at this same server under another name or scheme, so
  // following it would reach valid metadata.
  const struct {
    const char* name;
    std::function<std::string()> location;
  } kCases[] = {
      {"other host name",
       [&] { return "http://localhost:" + host.substr(host.find(':') + 1) + "/m"; }},
      {"other scheme", [&] { return "https://" + host + "/m"; }},
      {"scheme-relative other host",
       [&] { return "//localhost:" + host.substr(host.find(':') + 1) + "/m"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server([&](const HttpTestServer::Request& req) {
      if (req.target == "/m") return HttpTestServer::Reply{HttpTestServer::JsonResponse(200, body)};
      return HttpTestServer::Reply{HttpTestServer::Redirect(302, c.location())};
    });
    ASSERT_NE(server.port(), 0);
    host = server.Host();
    auto got =
        CheckPlatform(Context::Background(), server.SignalingURL(), "darwin", Running(), Options());
    ExpectRefused(got, {&ErrRedirectLeavesOrigin()});
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(UpdateCheckTest, ServerThatNeverAnswersTimesOut) {
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"no answer at all", ""},
      {"headers, then a stalled body", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"id\":"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server([&](const HttpTestServer::Request&) {
      return HttpTestServer::Reply{c.bytes, true};
    });
    ASSERT_NE(server.port(), 0);
    const auto start = std::chrono::steady_clock::now();
    auto got = CheckPlatform(Context::Background(), server.SignalingURL(), "darwin", Running(),
                             Options(300ms));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ExpectRefused(got, {&ErrRequestTimeout()});
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 5s);
  }
}

TEST(UpdateCheckTest, StallAfterARedirectTimesOut) {
  // The first hop answers at once; the hop it leads to never does.
  HttpTestServer server([](const HttpTestServer::Request& req) {
    if (req.target == kLatestPath) {
      return HttpTestServer::Reply{HttpTestServer::Redirect(302, "/s")};
    }
    return HttpTestServer::Reply{"", true};
  });
  ASSERT_NE(server.port(), 0);
  ExpectRefused(CheckPlatform(Context::Background(), server.SignalingURL(), "darwin", Running(),
                              Options(300ms)),
                {&ErrRequestTimeout()});
  EXPECT_EQ(server.Requests().size(), 2u);
}

// The whole budget is measured on the injected clock: time that passes there
// while the first hop is answered leaves nothing for the redirect.
TEST(UpdateCheckTest, TimeoutIsMeasuredOnTheInjectedClock) {
  FakeClock clock;
  HttpTestServer server([&clock](const HttpTestServer::Request& req) {
    if (req.target == kLatestPath) {
      clock.Advance(3s);
      return HttpTestServer::Reply{HttpTestServer::Redirect(302, "/s")};
    }
    return HttpTestServer::Reply{HttpTestServer::JsonResponse(404, "")};
  });
  ASSERT_NE(server.port(), 0);
  CheckOptions options = Options(2s);
  options.clock = &clock;
  ExpectRefused(
      CheckPlatform(Context::Background(), server.SignalingURL(), "darwin", Running(), options),
      {&ErrRequestTimeout()});
  EXPECT_EQ(server.Requests().size(), 1u);  // the redirect was never followed
}

TEST(UpdateCheckTest, CancellationEndsTheRequestPromptly) {
  const Context ctx = WithCancel(Context::Background());
  // Cancelled the moment the request is in flight; the client time-out is far
  // away, so only the cancellation can end the wait.
  HttpTestServer server([&](const HttpTestServer::Request&) {
    ctx.Cancel();
    return HttpTestServer::Reply{"", true};
  });
  ASSERT_NE(server.port(), 0);
  const auto start = std::chrono::steady_clock::now();
  auto got = CheckPlatform(ctx, server.SignalingURL(), "darwin", Running(), Options(60s));
  ExpectRefused(got, {&ContextCanceled()});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(UpdateCheckTest, CallerDeadlineEndsTheRequest) {
  const Context ctx = WithTimeout(Context::Background(), RealClock(), 200ms);
  HttpTestServer server([](const HttpTestServer::Request&) {
    return HttpTestServer::Reply{"", true};
  });
  ASSERT_NE(server.port(), 0);
  ExpectRefused(CheckPlatform(ctx, server.SignalingURL(), "darwin", Running(), Options(60s)),
                {&DeadlineExceeded()});
}

TEST(UpdateCheckTest, UnreachableServiceIsNotAvailable) {
  // Held, so no one else can take the port while the test expects a refusal.
  auto refusing = qv::test::BoundPort::Take(qv::test::BoundPort::Kind::kTcpRefused);
  ASSERT_TRUE(refusing.has_value()) << refusing.error().Text();
  const std::string signaling = "ws://127.0.0.1:" + std::to_string(refusing->port()) + "/ws";
  auto got = CheckPlatform(Context::Background(), signaling, "darwin", Running(), Options());
  ExpectRefused(got, {nullptr, "buildinfo: GET "});
}

// Refusals decided before any request: the server must see nothing.
TEST(UpdateCheckTest, NoRequestWhenTheCheckCannotApply) {
  Version dev = Running();
  dev.development = true;
  Version unstamped = Running();
  unstamped.build_time_utc = "2026-12-11T11:10:06Z";
  const struct {
    const char* name;
    std::string platform;
    Version running;
    bool break_url;
    Refusal refusal;
  } kCases[] = {
      {"Linux has no artifact", "linux", Running(), false, {&ErrNoArtifact()}},
      {"unknown platform", "plan9", Running(), false, {&ErrNoArtifact()}},
      {"development build", "darwin", dev, false, {&ErrDevelopmentBuild()}},
      {"running stamp disagrees", "darwin", unstamped, false, {&ErrBuildTimeMismatch()}},
      {"signaling URL off its path", "darwin", Running(), true, {&ErrUnexpectedBackendPath()}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(ServeMetadata(Body(NewerArtifact())));
    ASSERT_NE(server.port(), 0);
    const std::string url = c.break_url ? "ws://" + server.Host() + "/api" : server.SignalingURL();
    ExpectRefused(CheckPlatform(Context::Background(), url, c.platform, c.running, Options()),
                  c.refusal);
    EXPECT_EQ(CheckForPlatform(Context::Background(), url, c.platform, c.running), UpdateInfo{});
    EXPECT_TRUE(server.Requests().empty());
  }
}

TEST(UpdateCheckTest, ThisPlatformAnswersNotAvailable) {
  auto got = CheckPlatform(Context::Background(), "wss://relay.example.com/ws", Current().platform,
                           Running(), Options());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrNoArtifact()));
  EXPECT_EQ(got.error().Text(), R"(buildinfo: no update artifact for platform "linux")");
}

TEST(UpdateCheckTest, AnyArtifactSpecCanBeChecked) {
  // The check is not tied to the platform tables: a spec of our own is asked
  // for by its id and held to its own fields.
  const ArtifactSpec spec{.id = "linux-amd64",
                          .kind = "portable-host",
                          .platform = "linux",
                          .arch = "amd64",
                          .file_name = "Zelmiranth.AppImage"};
  json::Value artifact = NewerArtifact();
  artifact["id"] = spec.id;
  artifact["platform"] = spec.platform;
  artifact["arch"] = spec.arch;
  artifact["file_name"] = spec.file_name;
  artifact["download_path"] = "/api/downloads/file/linux-amd64/20261212T080000Z";
  const std::string body = Body(artifact);
  HttpTestServer server([&](const HttpTestServer::Request& req) {
    if (req.target != "/api/downloads/latest/linux-amd64") {
      return HttpTestServer::Reply{HttpTestServer::JsonResponse(404, "")};
    }
    return HttpTestServer::Reply{HttpTestServer::JsonResponse(200, body)};
  });
  ASSERT_NE(server.port(), 0);
  auto got =
      CheckArtifact(Context::Background(), server.SignalingURL(), spec, Running(), Options());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->download_url,
            server.Origin() + "/api/downloads/file/linux-amd64/20261212T080000Z");
}

}  // namespace
}  // namespace qv::buildinfo
