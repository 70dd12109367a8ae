#include "identity/pqsession/errors.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/codec.h"
#include "identity/pqsession/messages.h"

namespace qv::pqsession {

#define QV_PQ_ERROR(name, text)                \
  const Error& name() {                        \
    static const Error err = Error::New(text); \
    return err;                                \
  }

QV_PQ_ERROR(ErrUnsupportedSuite, "pqsession: unsupported suite")
QV_PQ_ERROR(ErrKeyChanged, "pqsession: host key differs from the pin")
QV_PQ_ERROR(ErrBadSignature, "pqsession: handshake signature does not verify")
QV_PQ_ERROR(ErrBadMAC, "pqsession: handshake MAC does not verify")
QV_PQ_ERROR(ErrNoOperatorKey, "pqsession: no pinned operator key")
QV_PQ_ERROR(ErrTimeout, "pqsession: handshake timed out")
QV_PQ_ERROR(ErrRequired, "pqsession: the post-quantum layer is required")
QV_PQ_ERROR(ErrBusy, "pqsession: host key service busy")
QV_PQ_ERROR(ErrMalformed, "pqsession: malformed handshake message")
QV_PQ_ERROR(ErrOutOfOrder, "pqsession: handshake message out of order")
QV_PQ_ERROR(ErrInvalidXWing, "pqsession: invalid X-Wing input")
QV_PQ_ERROR(ErrInvalidTranscript, "pqsession: invalid transcript input")
QV_PQ_ERROR(ErrHostSignature, "pqsession: host signature unavailable")
QV_PQ_ERROR(ErrNoHostSigner, "pqsession: no host signer")
QV_PQ_ERROR(ErrBadHostSigner, "pqsession: host signer returned another key or a bad signature")
QV_PQ_ERROR(ErrIncompleteConfig, "pqsession: incomplete responder configuration")
QV_PQ_ERROR(ErrAlreadyIssued, "pqsession: sealer or opener of this channel already issued")
QV_PQ_ERROR(ErrRecordRejected, "pqsession: record rejected")
QV_PQ_ERROR(ErrPayloadTooLarge, "pqsession: record payload too large")
QV_PQ_ERROR(ErrEpochsExhausted, "pqsession: epochs exhausted, new generation required")
QV_PQ_ERROR(ErrRecordDropped, "pqsession: record dropped (replay or too old)")

#undef QV_PQ_ERROR

namespace {

struct CodeEntry {
  const Error& (*err)();
  std::string_view code;
};

// "pq_malformed" last: it is also the answer for everything unlisted.
constexpr std::array<CodeEntry, 9> kCodes = {{
    {ErrUnsupportedSuite, "pq_unsupported_suite"},
    {ErrKeyChanged, "pq_key_changed"},
    {ErrBadSignature, "pq_bad_signature"},
    {ErrBadMAC, "pq_bad_mac"},
    {ErrNoOperatorKey, "pq_no_operator_key"},
    {ErrTimeout, "pq_timeout"},
    {ErrRequired, "pq_required"},
    {ErrBusy, "pq_busy"},
    {ErrMalformed, "pq_malformed"},
}};

}  // namespace

std::string_view ErrorCode(const Error& err) {
  for (const auto& entry : kCodes) {
    if (Is(err, entry.err())) return entry.code;
  }
  return "pq_malformed";
}

std::string ErrorMessage(std::string_view code) {
  json::Value msg = json::Value::object();
  msg["type"] = "pq_error";
  msg["code"] = std::string(code);
  return json::Write(msg);
}

std::string ParseError(std::string_view raw) {
  auto v = internal::ParseStrict(raw, "pq_error", {"type", "code"});
  if (!v) return "";
  json::ObjectReader r(*v);
  std::string code = r.String("code").value_or("");
  if (!r.ok()) return "";
  for (const auto& entry : kCodes) {
    if (entry.code == code) return code;
  }
  return "";
}

std::string MessageType(std::string_view raw) {
  if (raw.empty()) return "";
  auto v = json::Parse(raw, kMaxMessageBytes);
  if (!v || !v->is_object()) return "";
  auto it = v->find("type");
  if (it == v->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

namespace internal {

Result<json::Value> ParseStrict(std::string_view raw, std::string_view type,
                                std::initializer_list<std::string_view> members) {
  // The cap is checked by Parse before any parsing; an empty text is refused
  // by the parser itself.
  if (raw.empty()) return Fail(ErrMalformed());
  auto v = json::Parse(raw, kMaxMessageBytes);
  if (!v || !v->is_object()) return Fail(ErrMalformed());
  for (const auto& [name, value] : v->items()) {
    bool known = false;
    for (std::string_view m : members) known = known || name == m;
    if (!known) return Fail(ErrMalformed());
  }
  json::ObjectReader r(*v);
  auto got = r.String("type");
  if (!r.ok() || got.value_or("") != type) return Fail(ErrMalformed());
  return std::move(*v);
}

Result<std::string> DecodeField(std::string_view text, std::size_t n) {
  if (text.size() != EncodedLen(n)) return Fail(ErrMalformed());
  auto bytes = Base64UrlDecode(text);
  if (!bytes || bytes->size() != n) return Fail(ErrMalformed());
  return std::move(*bytes);
}

}  // namespace internal
}  // namespace qv::pqsession
