#include "identity/enroll/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/codec.h"
#include "core/format.h"
#include "identity/enroll/errors.h"
#include "identity/enroll/internal.h"
#include "testing/http_test_server.h"
#include "testing/ports.h"

namespace qv::enroll {
namespace {

using namespace std::chrono_literals;
using TestHttpServer = qv::test::HttpTestServer;

TEST(APIBaseTest, MapsTheSignalingURL) {
  const struct {
    std::string_view url;
    std::string_view want;  // empty: an error
    const Error* err;
  } kCases[] = {
      {"wss://svc.example/ws", "https://svc.example", nullptr},
      {"ws://127.0.0.1:8080/ws", "http://127.0.0.1:8080", nullptr},
      {"https://svc.example:8443/any/path?q=1#f", "https://svc.example:8443", nullptr},
      {"http://svc.example", "http://svc.example", nullptr},
      {"WSS://Svc.Example/ws", "https://Svc.Example", nullptr},
      {"ftp://svc.example/ws", "", &ErrBadServerURLScheme()},
      {"svc.example/ws", "", &ErrBadServerURL()},
      {"wss:///ws", "", &ErrBadServerURL()},
      {"wss://user@svc.example/ws", "", &ErrBadServerURL()},
      {"wss://svc.example:port/ws", "", &ErrBadServerURL()},
      {"", "", &ErrBadServerURL()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto got = internal::APIBase(c.url);
    if (c.err == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), *c.err)) << got.error().Text();
    }
  }
}

TEST(BrowserURLAllowedTest, Table) {
  const std::string kDefault(internal::kDefaultAPIOrigin);
  const struct {
    const char* name;
    std::string api_base;
    std::string url;
    std::string enroll_id;
    bool want;
  } kCases[] = {
      {"default service, its web app", kDefault, "https://app.quorvane.com/enroll/E1", "E1", true},
      {"default service in other case", "HTTPS://API.QUORVANE.COM/",
       "https://APP.quorvane.com/enroll/E1", "E1", true},
      {"default service, other host", kDefault, "https://evil.example/enroll/E1", "E1", false},
      {"default service, extra segment", kDefault, "https://app.quorvane.com/x/enroll/E1", "E1",
       false},
      {"default service, http", kDefault, "http://app.quorvane.com/enroll/E1", "E1", false},
      {"default service, query", kDefault, "https://app.quorvane.com/enroll/E1?a=b", "E1", false},
      {"other service, any host", "http://127.0.0.1:8080", "https://web.example/x/enroll/E1", "E1",
       true},
      {"other service, wrong id", "http://127.0.0.1:8080", "https://web.example/enroll/E2", "E1",
       false},
      {"query", "http://127.0.0.1:8080", "https://web.example/enroll/E1?x", "E1", false},
      {"lone question mark", "http://127.0.0.1:8080", "https://web.example/enroll/E1?", "E1",
       false},
      {"fragment", "http://127.0.0.1:8080", "https://web.example/enroll/E1#top", "E1", false},
      {"user information", "http://127.0.0.1:8080", "https://u@web.example/enroll/E1", "E1", false},
      {"javascript", "http://127.0.0.1:8080", "javascript:alert(1)//enroll/E1", "E1", false},
      {"file", "http://127.0.0.1:8080", "file://host/enroll/E1", "E1", false},
      {"no host", "http://127.0.0.1:8080", "https:///enroll/E1", "E1", false},
      {"empty enroll id", "http://127.0.0.1:8080", "https://web.example/enroll/", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto u = buildinfo::ParseURL(c.url);
    if (!u) {
      EXPECT_FALSE(c.want) << "unparsable: " << u.error().Text();
      continue;
    }
    EXPECT_EQ(internal::BrowserURLAllowed(c.api_base, *u, c.enroll_id), c.want);
  }
}

// ---- Requests against a loopback service ----

class PostTest : public ::testing::Test {
 protected:
  void Serve(TestHttpServer::Handler handler) {
    server_ = std::make_unique<TestHttpServer>(std::move(handler));
    ASSERT_NE(server_->port(), 0);
  }
  void Answer(int status, std::string body, std::string extra = "") {
    Serve([=](const TestHttpServer::Request&) {
      return TestHttpServer::Reply{TestHttpServer::JsonResponse(status, body, extra)};
    });
  }
  std::string URL() const { return server_->Origin() + "/api/x"; }

  std::shared_ptr<HttpClient> client_ = NewHttpClient(2000ms);
  std::unique_ptr<TestHttpServer> server_;
};

TEST_F(PostTest, SendsJSONAndReadsTheAnswer) {
  Answer(200, R"({"a":1})");
  auto got = internal::Post(Context::Background(), *client_, URL(), R"({"k":"v"})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ((*got)["a"], 1);
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/x");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  EXPECT_EQ(requests[0].body, R"({"k":"v"})");
}

TEST_F(PostTest, AnswersBecomeTheRightErrors) {
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string post_error;         // empty: success
    bool no_body_ok;                // PostNoBody succeeds
    std::optional<bool> permanent;  // set for a ServerError
    std::string code;
  } kCases[] = {
      {"2xx empty", 200, "", "enroll: bad answer: json: ", true, std::nullopt, ""},
      {"204", 204, "", "enroll: bad answer: json: ", true, std::nullopt, ""},
      {"2xx not JSON", 201, "<html>", "enroll: bad answer: json: ", true, std::nullopt, ""},
      {"404 with code", 404, R"({"code":"x","params":{"k":"v","n":1}})",
       "enroll: server refused (404 x)", false, true, "x"},
      {"400", 400, R"({"code":"enroll.clockSkew"})",
       "enroll: server refused (400 enroll.clockSkew)", false, true, "enroll.clockSkew"},
      {"401", 401, "", "enroll: server refused (401 )", false, true, ""},
      {"409", 409, R"({"code":"enroll.alreadyEnrolled"})",
       "enroll: server refused (409 enroll.alreadyEnrolled)", false, false,
       "enroll.alreadyEnrolled"},
      {"500 not JSON", 500, "oops", "enroll: server refused (500 )", false, false, ""},
      {"503 code of the wrong type", 503, R"({"code":5})", "enroll: server refused (503 )", false,
       false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer(c.status, c.body);
    auto got = internal::Post(Context::Background(), *client_, URL(), "{}");
    auto no_body = internal::PostNoBody(Context::Background(), *client_, URL(), "{}");
    EXPECT_EQ(no_body.has_value(), c.no_body_ok);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Text().starts_with(c.post_error)) << got.error().Text();
    const ServerError* refusal = As<ServerError>(got.error());
    ASSERT_EQ(refusal != nullptr, c.permanent.has_value());
    if (refusal != nullptr) {
      EXPECT_EQ(got.error().Text(), c.post_error);
      EXPECT_EQ(refusal->status, c.status);
      EXPECT_EQ(refusal->code, c.code);
      EXPECT_EQ(Permanent(got.error()), *c.permanent);
      // Through wrapping too.
      EXPECT_EQ(Permanent(Errorf("queued removal: %w", got.error())), *c.permanent);
    }
  }
}

TEST_F(PostTest, RefusalParamsAreRead) {
  Answer(429, R"({"code":"enroll.recentSession","params":{"minutes":"5","bad":7}})");
  auto got = internal::Post(Context::Background(), *client_, URL(), "{}");
  ASSERT_FALSE(got.has_value());
  const ServerError* refusal = As<ServerError>(got.error());
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->params, (std::map<std::string, std::string>{{"minutes", "5"}}));
  EXPECT_FALSE(Permanent(got.error()));
  EXPECT_FALSE(Permanent(ErrNoConfirmation()));
}

TEST_F(PostTest, RedirectsAreNotFollowed) {
  Serve([](const TestHttpServer::Request&) {
    return TestHttpServer::Reply{
        TestHttpServer::JsonResponse(307, "", "Location: http://127.0.0.1:1/elsewhere\r\n")};
  });
  auto got = internal::Post(Context::Background(), *client_, URL(), R"({"sig":"s"})");
  ASSERT_FALSE(got.has_value());
  const ServerError* refusal = As<ServerError>(got.error());
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->status, 307);
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(PostTest, LongAnswersAreCutAt64KiB) {
  const std::string big = R"({"pad":")" + std::string(70000, 'a') + R"("})";
  Answer(200, big);
  auto raw = client_->Post(Context::Background(), URL(), "application/json", "{}",
                           internal::kMaxAnswerBytes);
  ASSERT_TRUE(raw.has_value()) << raw.error().Text();
  EXPECT_EQ(raw->status, 200);
  EXPECT_EQ(raw->body.size(), internal::kMaxAnswerBytes);
  EXPECT_EQ(raw->body, big.substr(0, internal::kMaxAnswerBytes));

  auto got = internal::Post(Context::Background(), *client_, URL(), "{}");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with("enroll: bad answer: ")) << got.error().Text();
  // The removal only needs the status.
  EXPECT_TRUE(internal::PostNoBody(Context::Background(), *client_, URL(), "{}").has_value());
}

TEST_F(PostTest, StallsAndTransportFailures) {
  auto short_client = NewHttpClient(300ms);
  // No answer at all: the request's own time-out.
  Serve([](const TestHttpServer::Request&) { return TestHttpServer::Reply{"", true}; });
  auto silent = internal::Post(Context::Background(), *short_client, URL(), "{}");
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().Text(),
            Sprintf("enroll: Post %q: request timed out after 300ms", URL()));

  // The status arrives, the body never does: a failure to read the answer.
  // The status must come before the request's time-out, which 300 ms did
  // not always leave on a loaded machine; the body's stall ends it anyway.
  Serve([](const TestHttpServer::Request&) {
    return TestHttpServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\"", true};
  });
  auto patient_client = NewHttpClient(3s);
  auto stalled = internal::Post(Context::Background(), *patient_client, URL(), "{}");
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().Text().starts_with("enroll: read answer: "))
      << stalled.error().Text();

  // Nobody listening (the port is held, so nobody else can take it).
  auto refusing = qv::test::BoundPort::Take(qv::test::BoundPort::Kind::kTcpRefused);
  ASSERT_TRUE(refusing.has_value()) << refusing.error().Text();
  const std::string closed = "http://127.0.0.1:" + std::to_string(refusing->port()) + "/x";
  auto refused = internal::Post(Context::Background(), *short_client, closed, "{}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with(Sprintf("enroll: Post %q: ", closed)))
      << refused.error().Text();
  EXPECT_EQ(As<ServerError>(refused.error()), nullptr);
  EXPECT_FALSE(Permanent(refused.error()));
}

TEST_F(PostTest, CancelEndsAStalledRequestPromptly) {
  Serve([](const TestHttpServer::Request&) { return TestHttpServer::Reply{"", true}; });
  auto long_client = NewHttpClient(60s);
  Context ctx = WithCancel(Context::Background());
  std::thread canceller([&] {
    // Cancel once the request is at the server.
    EXPECT_TRUE(server_->AwaitRequests(1));
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = internal::Post(ctx, *long_client, URL(), "{}");
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ContextCanceled())) << got.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// ---- The removal and the rotation requests ----

TEST(SendUnenrollTest, PostsTheQueuedRemoval) {
  TestHttpServer server([](const TestHttpServer::Request&) {
    return TestHttpServer::Reply{TestHttpServer::JsonResponse(200, "")};
  });
  const PendingUnenroll removal{.origin = "not-sent.example",
                                .computer_id = "cmp-1",
                                .alg = "Ed25519",
                                .public_key = "cHVi",
                                .ts = 1767225600,
                                .nonce = "abcdefghijklmnopqrstuv",
                                .signature = "c2ln"};
  auto sent =
      SendUnenroll(Context::Background(), NewHttpClient(2000ms), server.SignalingURL(), removal);
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/host/unenroll");
  EXPECT_EQ(requests[0].body,
            R"({"alg":"Ed25519","public_key":"cHVi","computer_id":"cmp-1","ts":1767225600,)"
            R"("nonce":"abcdefghijklmnopqrstuv","sig":"c2ln"})");

  auto bad_url = SendUnenroll(Context::Background(), nullptr, "ftp://x/ws", removal);
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_TRUE(Is(bad_url.error(), ErrBadServerURLScheme()));
}

TEST(SendUnenrollTest, RefusalsSayWhetherToKeepTheEntry) {
  for (int status : {400, 401, 404, 403, 500, 502}) {
    SCOPED_TRACE(status);
    TestHttpServer server([status](const TestHttpServer::Request&) {
      return TestHttpServer::Reply{TestHttpServer::JsonResponse(status, R"({"code":"c"})")};
    });
    auto sent = SendUnenroll(Context::Background(), NewHttpClient(2000ms), server.SignalingURL(),
                             PendingUnenroll{});
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(Permanent(sent.error()), status == 400 || status == 401 || status == 404);
  }
}

hostkey::Signed SignedBy(std::string kfp, char key_byte, char sig_byte) {
  hostkey::Signed s;
  s.alg = "Ed25519";
  s.public_key = std::string(32, key_byte);
  s.signature = std::string(64, sig_byte);
  s.kfp = std::move(kfp);
  return s;
}

TEST(RotationRequestTest, BuildsFromTheStatementAndBothSignatures) {
  const hostkey::RotationStart start{.origin = "svc.example",
                                     .computer_id = "cmp-1",
                                     .session_id = "sess-1",
                                     .old_kfp = "OLDKFP",
                                     .new_kfp = "NEWKFP",
                                     .device_id = "dev-1",
                                     .ts = 1767225600};
  const auto old_key = SignedBy("OLDKFP", '\x01', '\x02');
  const auto new_key = SignedBy("NEWKFP", '\x03', '\x04');
  auto req = NewRotateStartRequest(start, old_key, new_key);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(
      EncodeRotateStartRequest(*req),
      R"({"computer_id":"cmp-1","session_id":"sess-1","old_alg":"Ed25519",)"
      R"("old_public_key":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","new_alg":"Ed25519",)"
      R"("new_public_key":"AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=","device_id":"dev-1",)"
      R"("ts":1767225600,"sig_old":")" +
          Base64StdEncode(std::string(64, '\x02')) + R"(","sig_new":")" +
          Base64StdEncode(std::string(64, '\x04')) + R"("})");

  // Swapped signatures, or one of another key, do not name the statement.
  for (const auto& [o, n] : {std::pair{new_key, old_key}, std::pair{old_key, old_key},
                             std::pair{SignedBy("OTHER", 1, 2), new_key}}) {
    auto bad = NewRotateStartRequest(start, o, n);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(Is(bad.error(), ErrRotationMismatch()));
    EXPECT_EQ(bad.error().Text(), "enroll: rotation signatures do not match the statement");
  }

  const hostkey::Rotation rotation{.origin = "svc.example",
                                   .computer_id = "cmp-1",
                                   .session_id = "sess-1",
                                   .owner_id = "own-1",
                                   .old_kfp = "OLDKFP",
                                   .new_kfp = "NEWKFP",
                                   .key_scope = "machine",
                                   .device_id = "dev-1",
                                   .ts = 1767225601};
  auto full = NewRotateRequest(rotation, old_key, new_key);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->owner_id, "own-1");
  EXPECT_EQ(full->key_scope, "machine");
  EXPECT_EQ(full->ts, 1767225601);
  const std::string encoded = EncodeRotateRequest(*full);
  EXPECT_TRUE(encoded.starts_with(
      R"({"computer_id":"cmp-1","session_id":"sess-1","owner_id":"own-1","old_alg":"Ed25519",)"))
      << encoded;
  EXPECT_NE(encoded.find(R"("key_scope":"machine","device_id":"dev-1","ts":1767225601,"sig_old")"),
            std::string::npos)
      << encoded;
  auto mismatch = NewRotateRequest(rotation, new_key, old_key);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(Is(mismatch.error(), ErrRotationMismatch()));
}

TEST(RotationRequestTest, SendsAndReadsTheAnswers) {
  const struct {
    const char* name;
    std::string start_answer;
    const Error* err;  // nullptr: the owner is read
  } kCases[] = {
      {"owner",
       R"({"owner_id":"o1","owner_label":"Ann","owner_since":"2026-01-02T03:04:05Z",)"
       R"("scam_warning":true})",
       nullptr},
      {"no label", R"({"owner_id":"o1"})", &ErrBadRotationStart()},
      {"no id", R"({"owner_label":"Ann"})", &ErrBadRotationStart()},
      {"label of the wrong type", R"({"owner_id":"o1","owner_label":5})", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const TestHttpServer::Request& r) {
      if (r.target == "/api/host/rotate/start") {
        return TestHttpServer::Reply{TestHttpServer::JsonResponse(200, c.start_answer)};
      }
      return TestHttpServer::Reply{TestHttpServer::JsonResponse(
          200, R"({"computer_id":"cmp-1","owner_label":"Ann","owner_kind":"user",)"
               R"("owner_id":"o1","link_issued_at":"t","link_signature":"s","extra":1})")};
    });
    auto owner = SendRotateStart(Context::Background(), NewHttpClient(2000ms),
                                 server.SignalingURL(), RotateStartRequest{});
    if (std::string_view(c.name) == "label of the wrong type") {
      ASSERT_FALSE(owner.has_value());
      EXPECT_TRUE(owner.error().Text().starts_with("enroll: bad answer: ")) << owner.error().Text();
      continue;
    }
    if (c.err != nullptr) {
      ASSERT_FALSE(owner.has_value());
      EXPECT_TRUE(Is(owner.error(), *c.err));
      continue;
    }
    ASSERT_TRUE(owner.has_value()) << owner.error().Text();
    EXPECT_EQ(owner->id, "o1");
    EXPECT_EQ(owner->label, "Ann");
    EXPECT_TRUE(owner->scam_warning);
    ASSERT_TRUE(owner->since.has_value());
    EXPECT_EQ(FormatRFC3339(*owner->since), "2026-01-02T03:04:05Z");
    EXPECT_FALSE(owner->firm_pin.has_value());

    auto result = SendRotate(Context::Background(), NewHttpClient(2000ms), server.SignalingURL(),
                             RotateRequest{});
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(*result, (EnrollResult{.computer_id = "cmp-1",
                                     .owner_label = "Ann",
                                     .owner_kind = "user",
                                     .owner_id = "o1",
                                     .link_issued_at = "t",
                                     .link_signature = "s",
                                     .link_nonce = "",
                                     .firm_pin = {}}));
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/host/rotate/start");
    EXPECT_EQ(requests[1].target, "/api/host/rotate");
  }
}

TEST(RotationRequestTest, UnreadableSinceIsTheZeroTime) {
  TestHttpServer server([](const TestHttpServer::Request&) {
    return TestHttpServer::Reply{TestHttpServer::JsonResponse(
        200, R"({"owner_id":"o1","owner_label":"Ann","owner_since":"yesterday"})")};
  });
  auto owner = SendRotateStart(Context::Background(), NewHttpClient(2000ms), server.SignalingURL(),
                               RotateStartRequest{});
  ASSERT_TRUE(owner.has_value());
  EXPECT_FALSE(owner->since.has_value());
  EXPECT_FALSE(owner->scam_warning);
}

}  // namespace
}  // namespace qv::enroll
