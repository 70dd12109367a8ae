// Drives one host responder and its records from JSON lines on stdin, one
// JSON answer per line on stdout, for the oracle test whose initiator is
// written independently in Python. Binary values are unpadded base64url.
//
//   {"cmd":"new","mode":..,"session_id":..,"generation":..,"client_key":..,
//    "fp_browser":..,"fp_host":..,"channels":[..]}  -> {"ok":true,"host_key":..}
//   {"cmd":"init","msg":..}  -> {"ok":true,"resp":..}
//   {"cmd":"fin","msg":..}   -> {"ok":true,"th":..}
//   {"cmd":"sealer","channel":..} / {"cmd":"opener","channel":..,"ordered":b}
//   {"cmd":"seal","channel":..,"type":n,"payload":..,"extra":..} -> {"ok":true,"record":..}
//   {"cmd":"open","channel":..,"record":..,"extra":..} -> {"ok":true,"type":n,"payload":..}
//   {"cmd":"next_epoch","channel":..}  (the sealer's next epoch, as after 2^24 records)
// A failure answers {"ok":false,"error":<text>,"code":<pq_error code>}.
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/codec.h"
#include "core/context.h"
#include "core/json.h"
#include "identity/pqsession/handshake.h"
#include "identity/pqsession/record_testing.h"

namespace qv::pqsession {
namespace {

json::Value Failure(const Error& err) {
  json::Value out = json::Value::object();
  out["ok"] = false;
  out["error"] = err.Text();
  out["code"] = std::string(ErrorCode(err));
  return out;
}

json::Value Ok() {
  json::Value out = json::Value::object();
  out["ok"] = true;
  return out;
}

Result<std::string> Bytes(json::ObjectReader& r, std::string_view key) {
  auto text = r.String(key).value_or("");
  return Base64UrlDecode(text);
}

class Driver {
 public:
  json::Value Handle(const json::Value& req) {
    json::ObjectReader r(req);
    const std::string cmd = r.String("cmd").value_or("");
    if (cmd == "new") return New(r);
    if (cmd == "init") {
      if (!responder_) return Failure(Error::New("tool: no responder"));
      auto resp = responder_->Init(r.String("msg").value_or(""));
      if (!resp) return Failure(resp.error());
      auto out = Ok();
      out["resp"] = *resp;
      return out;
    }
    if (cmd == "fin") {
      if (!responder_) return Failure(Error::New("tool: no responder"));
      auto s = responder_->Fin(r.String("msg").value_or(""));
      if (!s) return Failure(s.error());
      session_ = *s;
      auto out = Ok();
      out["th"] = Base64UrlEncode(session_->TranscriptHash());
      return out;
    }
    const std::string channel = r.String("channel").value_or("");
    if (cmd == "sealer" || cmd == "opener") {
      if (!session_) return Failure(Error::New("tool: no session"));
      if (cmd == "sealer") {
        auto s = session_->Sealer(channel);
        if (!s) return Failure(s.error());
        sealers_[channel] = *s;
      } else {
        auto o = session_->Opener(channel, r.Bool("ordered").value_or(true));
        if (!o) return Failure(o.error());
        openers_[channel] = std::move(*o);
      }
      return Ok();
    }
    if (cmd == "seal") {
      auto it = sealers_.find(channel);
      if (it == sealers_.end()) return Failure(Error::New("tool: no sealer"));
      auto payload = Bytes(r, "payload");
      auto extra = Bytes(r, "extra");
      if (!payload || !extra) return Failure(Error::New("tool: bad base64url"));
      auto rec =
          it->second->Seal(static_cast<std::uint8_t>(r.Int("type").value_or(0)), *payload, *extra);
      if (!rec) return Failure(rec.error());
      auto out = Ok();
      out["record"] = Base64UrlEncode(*rec);
      return out;
    }
    if (cmd == "open") {
      auto it = openers_.find(channel);
      if (it == openers_.end()) return Failure(Error::New("tool: no opener"));
      auto record = Bytes(r, "record");
      auto extra = Bytes(r, "extra");
      if (!record || !extra) return Failure(Error::New("tool: bad base64url"));
      auto got = it->second->Open(*record, *extra);
      json::Value out = got ? Ok() : Failure(got.error());
      if (got) {
        out["type"] = got->type;
        out["payload"] = Base64UrlEncode(got->payload);
      }
      out["dropped"] = it->second->Dropped();
      return out;
    }
    if (cmd == "next_epoch") {
      auto it = sealers_.find(channel);
      if (it == sealers_.end()) return Failure(Error::New("tool: no sealer"));
      // Exhaust the epoch's record budget so the next Seal rekeys itself.
      RecordTestPeer::SetSealerUsage(*it->second, kRecordsPerEpoch, 0);
      return Ok();
    }
    return Failure(Error::New("tool: unknown command"));
  }

 private:
  json::Value New(json::ObjectReader& r) {
    auto op = P256OperatorKey::FromClientKey(r.String("client_key").value_or(""));
    ResponderConfig cfg;
    cfg.mode = r.String("mode").value_or("");
    cfg.session_id = r.String("session_id").value_or("");
    cfg.generation = r.U64("generation").value_or(0);
    if (op) cfg.operator_key = *op;
    auto fpb = Bytes(r, "fp_browser");
    auto fph = Bytes(r, "fp_host");
    if (!fpb || !fph) return Failure(Error::New("tool: bad base64url"));
    cfg.fp_browser = *fpb;
    cfg.fp_host = *fph;
    cfg.channels = r.Strings("channels").value_or(std::vector<std::string>{});
    auto signer = NewEphemeralSigner();
    if (!signer) return Failure(signer.error());
    auto responder = NewHostResponder(Context::Background(), *signer, std::move(cfg));
    if (!responder) return Failure(responder.error());
    responder_ = std::move(*responder);
    session_.reset();
    sealers_.clear();
    openers_.clear();
    auto out = Ok();
    out["host_key"] = Base64UrlEncode((*signer)->PQSessionKey(Context::Background()).value());
    return out;
  }

  std::unique_ptr<Responder> responder_;
  std::shared_ptr<Session> session_;
  std::map<std::string, std::shared_ptr<Sealer>> sealers_;
  std::map<std::string, std::unique_ptr<Opener>> openers_;
};

}  // namespace
}  // namespace qv::pqsession

int main() {
  qv::pqsession::Driver driver;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto req = qv::json::Parse(line);
    qv::json::Value out = req ? driver.Handle(*req) : qv::pqsession::Failure(req.error());
    std::cout << qv::json::Write(out) << std::endl;
  }
  return 0;
}
