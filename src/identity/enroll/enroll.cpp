#include "identity/enroll/enroll.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/codec.h"
#include "core/format.h"
#include "core/json.h"
#include "identity/enroll/internal.h"
#include "identity/enroll/loopback.h"
#include "identity/enroll/pkce.h"
#include "identity/hostkey/origin.h"

namespace qv::enroll {
namespace {

using hostkey::Signed;

// Cleanses the flow's secrets however Run leaves.
class SecretGuard {
 public:
  explicit SecretGuard(std::initializer_list<std::string*> secrets) : secrets_(secrets) {}
  ~SecretGuard() {
    for (std::string* s : secrets_) Cleanse(*s);
  }
  SecretGuard(const SecretGuard&) = delete;
  SecretGuard& operator=(const SecretGuard&) = delete;

 private:
  std::vector<std::string*> secrets_;
};

// Shuts the loopback server down, with a grace for answers being written,
// however Run leaves.
struct ServerGuard {
  std::unique_ptr<LoopbackServer> server;
  ~ServerGuard() {
    if (server) server->Shutdown(std::chrono::milliseconds(1000));
  }
};

class Flow {
 public:
  Flow(const Context& ctx, Options& o)
      : ctx_(ctx), o_(o), clock_(o.clock != nullptr ? *o.clock : RealClock()) {
    client_ = o_.client ? o_.client : NewHttpClient();
  }

  Result<EnrollResult> Run();

 private:
  template <class... Args>
  void Log(std::string_view format, const Args&... args) {
    if (o_.log) o_.log(Sprintf(format, args...));
  }

  std::int64_t NowUnix() const {
    const auto now = o_.now ? o_.now() : clock_.Now();
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  }

  std::string URL(std::string_view path) const { return api_base_ + std::string(path); }

  std::chrono::nanoseconds BrowserWait(std::int64_t expires_in) const {
    if (o_.wait > std::chrono::nanoseconds::zero()) return o_.wait;
    if (expires_in >= 1 && expires_in <= kMaxBrowserWait.count()) {
      return std::chrono::seconds(expires_in);
    }
    return kMaxBrowserWait;
  }

  void Decline(const std::string& origin, const std::string& enroll_id);

  const Context& ctx_;
  Options& o_;
  Clock& clock_;
  std::shared_ptr<HttpClient> client_;
  std::string api_base_;
};

void Flow::Decline(const std::string& origin, const std::string& enroll_id) {
  // The user's answer may have come from a cancelled context; the service
  // should still hear it, within a bound of its own.
  const Context decline_ctx = WithTimeout(Context::Background(), clock_, kDeclineTimeout);
  auto signed_decline = o_.enroller->SignEnrollDecline(
      decline_ctx, hostkey::EnrollDecline{.origin = origin, .enroll_id = enroll_id});
  if (!signed_decline) return;
  json::Value body = json::Value::object();
  body["enroll_id"] = enroll_id;
  body["sig"] = Base64StdEncode(signed_decline->signature);
  auto sent = internal::PostNoBody(decline_ctx, *client_, URL(internal::kPathEnrollDecline),
                                   json::Write(body));
  if (!sent) Log("[ENROLL] decline not delivered: %v", sent.error());
  decline_ctx.Cancel();
}

Result<EnrollResult> Flow::Run() {
  if (!o_.enroller || !o_.open_browser || !o_.confirm_owner) return Fail(ErrNotAvailable());

  auto base = internal::APIBase(o_.server_url);
  if (!base) return Fail(base.error());
  api_base_ = std::move(*base);
  auto origin_or = hostkey::Origin(o_.server_url);
  if (!origin_or) return Fail(origin_or.error());
  const std::string origin = std::move(*origin_or);

  std::string verifier;
  std::string state;
  std::string browser_url;
  std::string code;
  SecretGuard secrets({&verifier, &state, &browser_url, &code});
  auto verifier_or = RandomToken(kVerifierBytes);
  if (!verifier_or) return Fail(verifier_or.error());
  verifier = std::move(*verifier_or);
  auto state_or = RandomToken(kStateBytes);
  if (!state_or) return Fail(state_or.error());
  state = std::move(*state_or);
  const std::string challenge = PKCEChallenge(verifier);

  auto listener = LoopbackListener::Listen();
  if (!listener) return Fail(listener.error());
  const int port = listener->port();

  // ---- Start ----
  hostkey::CompletedSign<hostkey::EnrollStart> start =
      o_.enroller->SignEnrollStart(ctx_, hostkey::EnrollStart{.origin = origin,
                                                              .pkce_challenge = challenge,
                                                              .loopback_port = port,
                                                              .key_scope = {},
                                                              .device_id = {},
                                                              .hostname = o_.hostname,
                                                              .os = o_.os,
                                                              .ts = NowUnix()});
  if (!start.result) return Fail(Errorf("enroll: sign start: %w", start.result.error()));
  const Signed& start_signed = *start.result;
  const hostkey::EnrollStart& st = start.completed;
  json::Value start_body = json::Value::object();
  start_body["alg"] = start_signed.alg;
  start_body["public_key"] = Base64StdEncode(start_signed.public_key);
  start_body["hostname"] = st.hostname;
  start_body["os"] = st.os;
  start_body["device_id"] = st.device_id;
  start_body["key_scope"] = st.key_scope;
  start_body["pkce_challenge"] = st.pkce_challenge;
  start_body["loopback_port"] = st.loopback_port;
  start_body["ts"] = st.ts;
  start_body["sig"] = Base64StdEncode(start_signed.signature);
  auto started =
      internal::Post(ctx_, *client_, URL(internal::kPathEnrollStart), json::Write(start_body));
  if (!started) return Fail(started.error());
  auto start_answer = internal::DecodeStartAnswer(*started, api_base_);
  if (!start_answer) return Fail(start_answer.error());
  const std::string enroll_id = std::move(start_answer->enroll_id);
  browser_url = std::move(start_answer->browser_url);
  const std::int64_t expires_in = start_answer->expires_in;
  // The accepted URL has no query, so "s" becomes its only parameter.
  browser_url += "?s=" + state;
  Log("[ENROLL] started enroll=%s kfp=%s port=%d", enroll_id, start_signed.kfp, port);

  // ---- Browser ----
  auto slot = std::make_shared<CallbackSlot>();
  auto handler = std::make_shared<CallbackHandler>(port, state, o_.page, slot);
  auto server = LoopbackServer::Start(
      std::move(*listener), [handler](const HttpRequest& r) { return handler->Handle(r); });
  if (!server) return Fail(server.error());
  ServerGuard server_guard{std::move(*server)};

  if (auto opened = o_.open_browser(browser_url); !opened) {
    return Fail(Errorf("enroll: open browser: %w", opened.error()));
  }
  Cleanse(browser_url);

  std::optional<Callback> callback = slot->Wait(clock_, ctx_.StopToken(), BrowserWait(expires_in));
  if (callback) code = std::move(callback->code);
  if (auto err = ctx_.Err()) return Fail(*err);
  if (!callback) return Fail(ErrNoConfirmation());
  if (callback->cancelled) {
    Log("[ENROLL] cancelled in the browser enroll=%s", enroll_id);
    return Fail(ErrCancelledInBrowser());
  }

  // ---- Finish ----
  auto finish_signed = o_.enroller->SignEnrollFinish(
      ctx_, hostkey::EnrollFinish{.origin = origin, .enroll_id = enroll_id, .code = code});
  if (!finish_signed) return Fail(Errorf("enroll: sign finish: %w", finish_signed.error()));
  if (finish_signed->kfp != start_signed.kfp) return Fail(ErrHostKeyChanged());
  json::Value finish_body = json::Value::object();
  finish_body["enroll_id"] = enroll_id;
  finish_body["code"] = code;
  finish_body["verifier"] = verifier;
  finish_body["sig"] = Base64StdEncode(finish_signed->signature);
  std::string finish_text = json::Write(finish_body);
  // The tree held the code and the verifier too.
  Cleanse(finish_body["code"].get_ref<std::string&>());
  Cleanse(finish_body["verifier"].get_ref<std::string&>());
  auto finished =
      internal::Post(ctx_, *client_, URL(internal::kPathEnrollFinish), std::move(finish_text));
  if (!finished) return Fail(finished.error());
  auto owner_or = internal::DecodeOwnerAnswer(*finished);
  if (!owner_or) return Fail(owner_or.error());
  Owner owner = std::move(*owner_or);
  if (owner.id.empty() || owner.label.empty()) return Fail(ErrNoAccount());
  owner.firm_pin = callback->pin;

  // ---- Owner question ----
  Log("[ENROLL] owner confirmation shown enroll=%s owner=%s", enroll_id, owner.label);
  auto accepted = o_.confirm_owner(ctx_, owner);
  if (!accepted || !*accepted) {
    std::optional<Error> why;
    if (!accepted) why = accepted.error();
    Log("[ENROLL] owner not accepted on this computer enroll=%s owner=%s (%v)", enroll_id,
        owner.label, why);
    Decline(origin, enroll_id);
    return Fail(ErrNotAccepted());
  }

  // ---- Complete ----
  auto complete_signed = o_.enroller->SignEnrollComplete(
      ctx_, hostkey::EnrollComplete{
                .origin = origin, .enroll_id = enroll_id, .owner_id = owner.id, .nonce = {}});
  if (!complete_signed) return Fail(Errorf("enroll: sign complete: %w", complete_signed.error()));
  if (complete_signed->kfp != start_signed.kfp) return Fail(ErrHostKeyChanged());
  json::Value complete_body = json::Value::object();
  complete_body["enroll_id"] = enroll_id;
  complete_body["owner_id"] = owner.id;
  complete_body["sig"] = Base64StdEncode(complete_signed->signature);
  if (!complete_signed->nonce.empty()) complete_body["nonce"] = complete_signed->nonce;
  auto completed = internal::Post(ctx_, *client_, URL(internal::kPathEnrollComplete),
                                  json::Write(complete_body));
  if (!completed) return Fail(completed.error());
  auto result = internal::DecodeResultAnswer(*completed);
  if (!result) return Fail(result.error());
  result->owner_id = owner.id;
  result->link_nonce = complete_signed->nonce;
  result->firm_pin = callback->pin;
  Log("[ENROLL] completed enroll=%s computer=%s", enroll_id, result->computer_id);
  return result;
}

}  // namespace

Result<EnrollResult> Run(const Context& ctx, Options options) {
  Flow flow(ctx, options);
  return flow.Run();
}

}  // namespace qv::enroll
