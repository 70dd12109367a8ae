#include "identity/enroll/api.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/codec.h"
#include "core/format.h"
#include "core/json.h"
#include "identity/enroll/errors.h"
#include "identity/enroll/internal.h"
#include "identity/enroll/pkce.h"

namespace qv::enroll {
namespace internal {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimOneSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<std::string> APIBase(std::string_view server_url) {
  auto u = buildinfo::ParseURL(server_url);
  if (!u || u->host.empty() || u->has_user) return Fail(ErrBadServerURL());
  std::string scheme;
  if (u->scheme == "ws" || u->scheme == "http") {
    scheme = "http";
  } else if (u->scheme == "wss" || u->scheme == "https") {
    scheme = "https";
  } else {
    return Fail(ErrBadServerURLScheme());
  }
  return scheme + "://" + u->host;
}

bool BrowserURLAllowed(std::string_view api_base, const buildinfo::URL& u,
                       std::string_view enroll_id, std::string_view default_api_origin,
                       std::string_view default_web_app_origin) {
  if (enroll_id.empty() || u.has_user || u.HasQueryOrFragment() || !u.opaque.empty() ||
      u.host.empty()) {
    return false;
  }
  if (u.scheme != "https" && u.scheme != "http") return false;
  const std::string tail = "/enroll/" + std::string(enroll_id);
  if (!EqualFold(TrimOneSlash(api_base), TrimOneSlash(default_api_origin))) {
    // Any other service (a self-hosted one, a test service): its web app may
    // live on any host.
    return EndsWith(u.path, tail);
  }
  auto web = buildinfo::ParseURL(default_web_app_origin);
  if (!web) return false;
  return u.scheme == web->scheme && EqualFold(u.host, web->host) &&
         u.path == std::string(TrimOneSlash(web->path)) + tail;
}

Error BadAnswer(const Error& cause) { return Errorf("enroll: bad answer: %w", cause); }

namespace {

// The answer of one POST, before its body is decoded.
Result<HttpAnswer> Exchange(const Context& ctx, HttpClient& client, const std::string& url,
                            std::string body) {
  auto answer = client.Post(ctx, url, "application/json", body, kMaxAnswerBytes);
  Cleanse(body);
  if (!answer) {
    if (As<AnswerReadFailure>(answer.error()) != nullptr) {
      return Fail(Errorf("enroll: read answer: %w", answer.error()));
    }
    return Fail(Errorf("enroll: %w", answer.error()));
  }
  if (answer->status >= 200 && answer->status <= 299) return answer;

  ServerError refusal;
  refusal.status = static_cast<int>(answer->status);
  // What the refusal says about itself, as far as it can be read.
  if (auto parsed = json::Parse(answer->body); parsed && parsed->is_object()) {
    if (auto it = parsed->find("code"); it != parsed->end() && it->is_string()) {
      refusal.code = it->get<std::string>();
    }
    if (auto it = parsed->find("params"); it != parsed->end() && it->is_object()) {
      for (const auto& [key, value] : it->items()) {
        if (value.is_string()) refusal.params[key] = value.get<std::string>();
      }
    }
  }
  return Fail(MakeServerError(std::move(refusal)));
}

}  // namespace

Result<json::Value> Post(const Context& ctx, HttpClient& client, const std::string& url,
                         std::string body) {
  auto answer = Exchange(ctx, client, url, std::move(body));
  if (!answer) return Fail(answer.error());
  auto parsed = json::Parse(answer->body);
  if (!parsed) return Fail(BadAnswer(parsed.error()));
  return std::move(*parsed);
}

Result<void> PostNoBody(const Context& ctx, HttpClient& client, const std::string& url,
                        std::string body) {
  auto answer = Exchange(ctx, client, url, std::move(body));
  if (!answer) return Fail(answer.error());
  return {};
}

Result<Owner> DecodeOwnerAnswer(const json::Value& answer) {
  json::ObjectReader r(answer);
  Owner owner;
  owner.id = r.String("owner_id").value_or("");
  owner.label = r.String("owner_label").value_or("");
  const std::string since = r.String("owner_since").value_or("");
  owner.scam_warning = r.Bool("scam_warning").value_or(false);
  if (!r.ok()) return Fail(BadAnswer(*r.error()));
  if (auto t = ParseRFC3339(since)) owner.since = *t;
  return owner;
}

Result<EnrollResult> DecodeResultAnswer(const json::Value& answer) {
  json::ObjectReader r(answer);
  EnrollResult out;
  out.computer_id = r.String("computer_id").value_or("");
  out.owner_label = r.String("owner_label").value_or("");
  out.owner_kind = r.String("owner_kind").value_or("");
  out.owner_id = r.String("owner_id").value_or("");
  out.link_issued_at = r.String("link_issued_at").value_or("");
  out.link_signature = r.String("link_signature").value_or("");
  if (!r.ok()) return Fail(BadAnswer(*r.error()));
  return out;
}

Result<StartAnswer> DecodeStartAnswer(const json::Value& answer, std::string_view api_base) {
  json::ObjectReader r(answer);
  StartAnswer out;
  out.enroll_id = r.String("enroll_id").value_or("");
  out.browser_url = r.String("browser_url").value_or("");
  out.expires_in = r.I64("expires_in").value_or(0);
  if (!r.ok()) return Fail(BadAnswer(*r.error()));
  auto parsed_url = buildinfo::ParseURL(out.browser_url);
  if (!parsed_url || !BrowserURLAllowed(api_base, *parsed_url, out.enroll_id)) {
    return Fail(ErrBadBrowserURL());
  }
  return out;
}

}  // namespace internal

Error MakeServerError(ServerError refusal) {
  std::string text = Sprintf("enroll: server refused (%d %s)", refusal.status, refusal.code);
  return Error::WithValue(std::move(text), std::move(refusal));
}

bool Permanent(const Error& err) {
  const ServerError* refusal = As<ServerError>(err);
  if (refusal == nullptr) return false;
  return refusal->status == 400 || refusal->status == 401 || refusal->status == 404;
}

namespace {

std::shared_ptr<HttpClient> OrDefault(std::shared_ptr<HttpClient> client) {
  return client ? std::move(client) : NewHttpClient();
}

Result<std::string> Endpoint(std::string_view server_url, std::string_view path) {
  auto base = internal::APIBase(server_url);
  if (!base) return Fail(base.error());
  return *base + std::string(path);
}

}  // namespace

std::string EncodeRotateStartRequest(const RotateStartRequest& r) {
  json::Value o = json::Value::object();
  o["computer_id"] = r.computer_id;
  o["session_id"] = r.session_id;
  o["old_alg"] = r.old_alg;
  o["old_public_key"] = r.old_public_key;
  o["new_alg"] = r.new_alg;
  o["new_public_key"] = r.new_public_key;
  o["device_id"] = r.device_id;
  o["ts"] = r.ts;
  o["sig_old"] = r.sig_old;
  o["sig_new"] = r.sig_new;
  return json::Write(o);
}

std::string EncodeRotateRequest(const RotateRequest& r) {
  json::Value o = json::Value::object();
  o["computer_id"] = r.computer_id;
  o["session_id"] = r.session_id;
  o["owner_id"] = r.owner_id;
  o["old_alg"] = r.old_alg;
  o["old_public_key"] = r.old_public_key;
  o["new_alg"] = r.new_alg;
  o["new_public_key"] = r.new_public_key;
  o["key_scope"] = r.key_scope;
  o["device_id"] = r.device_id;
  o["ts"] = r.ts;
  o["sig_old"] = r.sig_old;
  o["sig_new"] = r.sig_new;
  return json::Write(o);
}

Result<void> SendUnenroll(const Context& ctx, std::shared_ptr<HttpClient> client,
                          std::string_view server_url, const PendingUnenroll& removal) {
  auto url = Endpoint(server_url, internal::kPathUnenroll);
  if (!url) return Fail(url.error());
  json::Value o = json::Value::object();
  o["alg"] = removal.alg;
  o["public_key"] = removal.public_key;
  o["computer_id"] = removal.computer_id;
  o["ts"] = removal.ts;
  o["nonce"] = removal.nonce;
  o["sig"] = removal.signature;
  return internal::PostNoBody(ctx, *OrDefault(std::move(client)), *url, json::Write(o));
}

Result<RotateStartRequest> NewRotateStartRequest(const hostkey::RotationStart& statement,
                                                 const hostkey::Signed& old_key,
                                                 const hostkey::Signed& new_key) {
  if (old_key.kfp != statement.old_kfp || new_key.kfp != statement.new_kfp) {
    return Fail(ErrRotationMismatch());
  }
  return RotateStartRequest{
      .computer_id = statement.computer_id,
      .session_id = statement.session_id,
      .old_alg = old_key.alg,
      .old_public_key = Base64StdEncode(old_key.public_key),
      .new_alg = new_key.alg,
      .new_public_key = Base64StdEncode(new_key.public_key),
      .device_id = statement.device_id,
      .ts = statement.ts,
      .sig_old = Base64StdEncode(old_key.signature),
      .sig_new = Base64StdEncode(new_key.signature),
  };
}

Result<RotateRequest> NewRotateRequest(const hostkey::Rotation& statement,
                                       const hostkey::Signed& old_key,
                                       const hostkey::Signed& new_key) {
  if (old_key.kfp != statement.old_kfp || new_key.kfp != statement.new_kfp) {
    return Fail(ErrRotationMismatch());
  }
  return RotateRequest{
      .computer_id = statement.computer_id,
      .session_id = statement.session_id,
      .owner_id = statement.owner_id,
      .old_alg = old_key.alg,
      .old_public_key = Base64StdEncode(old_key.public_key),
      .new_alg = new_key.alg,
      .new_public_key = Base64StdEncode(new_key.public_key),
      .key_scope = statement.key_scope,
      .device_id = statement.device_id,
      .ts = statement.ts,
      .sig_old = Base64StdEncode(old_key.signature),
      .sig_new = Base64StdEncode(new_key.signature),
  };
}

Result<Owner> SendRotateStart(const Context& ctx, std::shared_ptr<HttpClient> client,
                              std::string_view server_url, const RotateStartRequest& request) {
  auto url = Endpoint(server_url, internal::kPathRotateStart);
  if (!url) return Fail(url.error());
  auto answer =
      internal::Post(ctx, *OrDefault(std::move(client)), *url, EncodeRotateStartRequest(request));
  if (!answer) return Fail(answer.error());
  auto owner = internal::DecodeOwnerAnswer(*answer);
  if (!owner) return Fail(owner.error());
  if (owner->id.empty() || owner->label.empty()) return Fail(ErrBadRotationStart());
  return owner;
}

Result<EnrollResult> SendRotate(const Context& ctx, std::shared_ptr<HttpClient> client,
                                std::string_view server_url, const RotateRequest& request) {
  auto url = Endpoint(server_url, internal::kPathRotate);
  if (!url) return Fail(url.error());
  auto answer =
      internal::Post(ctx, *OrDefault(std::move(client)), *url, EncodeRotateRequest(request));
  if (!answer) return Fail(answer.error());
  return internal::DecodeResultAnswer(*answer);
}

}  // namespace qv::enroll
