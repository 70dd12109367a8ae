#include "signaling/message.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/format.h"
#include "core/json.h"
#include "signaling/transport.h"

namespace qv::signaling {
namespace {

using json::Value;

// The zero time as Go writes it, for a time key that is always written.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

const char* KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Fills a record from one JSON object: the first failure sticks and the rest
// of the fields are still read, as Go's decoder does.
class Decoder {
 public:
  explicit Decoder(const Value& obj) : reader_(obj) {}

  void operator()(std::string_view key, std::string& out, Omit = Omit::kNever) {
    if (auto v = reader_.String(key)) out = std::move(*v);
  }
  void operator()(std::string_view key, bool& out, Omit = Omit::kNever) {
    if (auto v = reader_.Bool(key)) out = *v;
  }
  void operator()(std::string_view key, std::optional<bool>& out, Omit = Omit::kNever) {
    out = reader_.Bool(key);
  }
  void operator()(std::string_view key, std::uint64_t& out, Omit = Omit::kNever) {
    if (auto v = reader_.U64(key)) out = *v;
  }
  void operator()(std::string_view key, std::int64_t& out, Omit = Omit::kNever) {
    if (auto v = reader_.I64(key)) out = *v;
  }
  void operator()(std::string_view key, std::optional<std::int64_t>& out, Omit = Omit::kNever) {
    out = reader_.I64(key);
  }
  void operator()(std::string_view key, std::optional<std::vector<std::string>>& out,
                  Omit = Omit::kNever) {
    out = reader_.Strings(key);
  }
  void operator()(std::string_view key, WireTime& out, Omit = Omit::kNever) {
    auto text = reader_.String(key);
    if (!text) return;
    auto t = ParseRFC3339(*text);
    if (!t) {
      Fail(t.error());
      return;
    }
    out.value = *t;
  }
  void operator()(std::string_view key, RawJSON& out, Omit = Omit::kNever) {
    if (const Value* v = reader_.Raw(key)) out.text = json::Write(*v);
  }
  template <class T>
  void operator()(std::string_view key, std::optional<T>& out, Omit = Omit::kNever) {
    const Value* v = reader_.Raw(key);
    if (v == nullptr) return;
    out.emplace();
    Nested(key, *v, *out);
  }
  template <class T>
  void operator()(std::string_view key, std::vector<T>& out, Omit = Omit::kNever) {
    const Value* v = reader_.Raw(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_array()) {
      Fail(Errorf("json: cannot unmarshal %s into field %s of type array", KindName(*v), key));
      return;
    }
    for (const Value& item : *v) Nested(key, item, out.emplace_back());
  }
  template <class T>
  void operator()(std::string_view key, T& out, Omit = Omit::kNever) {
    if (const Value* v = reader_.Raw(key)) Nested(key, *v, out);
  }

  std::optional<Error> error() const {
    if (error_) return error_;
    return reader_.error();
  }

 private:
  template <class T>
  void Nested(std::string_view key, const Value& v, T& out) {
    if (!v.is_object()) {
      Fail(Errorf("json: cannot unmarshal %s into field %s of type object", KindName(v), key));
      return;
    }
    Decoder inner(v);
    out.Visit(inner);
    if (auto err = inner.error()) Fail(*err);
  }
  void Fail(Error err) {
    if (!error_ && reader_.ok()) error_ = std::move(err);
  }

  json::ObjectReader reader_;
  std::optional<Error> error_;
};

// Writes a record's keys in declared order.
class Encoder {
 public:
  explicit Encoder(Value& obj) : obj_(obj) {}

  void operator()(std::string_view key, const std::string& v, Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && v.empty()) return;
    obj_[std::string(key)] = v;
  }
  void operator()(std::string_view key, bool v, Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && !v) return;
    obj_[std::string(key)] = v;
  }
  void operator()(std::string_view key, const std::optional<bool>& v, Omit omit = Omit::kNever) {
    if (!v) {
      if (omit == Omit::kNever) obj_[std::string(key)] = nullptr;
      return;
    }
    obj_[std::string(key)] = *v;
  }
  void operator()(std::string_view key, std::uint64_t v, Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && v == 0) return;
    obj_[std::string(key)] = v;
  }
  void operator()(std::string_view key, std::int64_t v, Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && v == 0) return;
    obj_[std::string(key)] = v;
  }
  void operator()(std::string_view key, const std::optional<std::int64_t>& v,
                  Omit omit = Omit::kNever) {
    if (!v) {
      if (omit == Omit::kNever) obj_[std::string(key)] = nullptr;
      return;
    }
    obj_[std::string(key)] = *v;
  }
  void operator()(std::string_view key, const std::optional<std::vector<std::string>>& v,
                  Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && (!v || v->empty())) return;
    obj_[std::string(key)] = json::ListOrNull(v);
  }
  void operator()(std::string_view key, const WireTime& v, Omit omit = Omit::kNever) {
    if (!v.value) {
      if (omit == Omit::kNever) obj_[std::string(key)] = kZeroTimeText;
      return;
    }
    obj_[std::string(key)] = FormatRFC3339Nano(*v.value);
  }
  void operator()(std::string_view key, const RawJSON& v, Omit omit = Omit::kNever) {
    if (v.text.empty()) {
      if (omit == Omit::kNever) obj_[std::string(key)] = nullptr;
      return;
    }
    auto parsed = json::Parse(v.text);
    obj_[std::string(key)] = parsed ? std::move(*parsed) : Value(nullptr);
  }
  template <class T>
  void operator()(std::string_view key, const std::optional<T>& v, Omit = Omit::kNever) {
    // A pointer to a struct in Go: absent is null, never left out.
    if (!v) {
      obj_[std::string(key)] = nullptr;
      return;
    }
    (*this)(key, *v);
  }
  // A list of records: always written, [] when empty.
  template <class T>
  void operator()(std::string_view key, const std::vector<T>& v, Omit = Omit::kNever) {
    Value list = Value::array();
    for (const T& item : v) {
      Value inner = Value::object();
      Encoder enc(inner);
      T copy = item;
      copy.Visit(enc);
      list.push_back(std::move(inner));
    }
    obj_[std::string(key)] = std::move(list);
  }
  template <class T>
  void operator()(std::string_view key, const T& v, Omit = Omit::kNever) {
    Value inner = Value::object();
    Encoder enc(inner);
    T copy = v;  // Visit serves decoding too, so it takes the record mutable
    copy.Visit(enc);
    obj_[std::string(key)] = std::move(inner);
  }

 private:
  Value& obj_;
};

}  // namespace

const Error& ErrMalformedFrame() {
  static const Error err = Error::New("signaling: frame is not valid JSON");
  return err;
}
const Error& ErrFrameNotObject() {
  static const Error err = Error::New("signaling: frame is not a JSON object");
  return err;
}
const Error& ErrMissingType() {
  static const Error err = Error::New("signaling: frame has no type");
  return err;
}
const Error& ErrTypeNotString() {
  static const Error err = Error::New("signaling: frame type is not a string");
  return err;
}

std::string EncodeMessage(const Message& m) {
  std::string out = "{\"type\":";
  json::AppendString(out, m.type);
  if (!m.payload.empty()) {
    out += ",\"payload\":";
    // Compacted as Go compacts a RawMessage; our own payloads always parse.
    auto parsed = json::Parse(m.payload);
    out += parsed ? json::Write(*parsed) : std::string("null");
  }
  out += '}';
  return out;
}

Result<Message> DecodeMessage(std::string_view frame) {
  auto parsed = json::Parse(frame, kReadLimitBytes);
  if (!parsed) return Fail(ErrMalformedFrame());
  if (!parsed->is_object()) return Fail(ErrFrameNotObject());
  auto type = parsed->find("type");
  if (type == parsed->end()) return Fail(ErrMissingType());
  if (!type->is_string()) return Fail(ErrTypeNotString());
  Message m;
  m.type = type->get<std::string>();
  if (auto payload = parsed->find("payload"); payload != parsed->end()) {
    m.payload = json::Write(*payload);
  }
  return m;
}

template <class T>
Result<T> DecodePayload(std::string_view raw) {
  if (raw.empty()) return Fail(Error::New("unexpected end of JSON input"));
  auto parsed = json::Parse(raw, kReadLimitBytes);
  if (!parsed) return Fail(parsed.error());
  T out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) {
    return Fail(Errorf("json: cannot unmarshal %s into a payload object", KindName(*parsed)));
  }
  Decoder dec(*parsed);
  out.Visit(dec);
  if (auto err = dec.error()) return Fail(*err);
  return out;
}

template <class T>
std::string EncodePayload(const T& record) {
  Value obj = Value::object();
  Encoder enc(obj);
  T copy = record;  // Visit serves decoding too, so it takes the record mutable
  copy.Visit(enc);
  return json::Write(obj);
}

#define QV_SIGNALING_PAYLOAD(T)                              \
  template Result<T> DecodePayload<T>(std::string_view raw); \
  template std::string EncodePayload<T>(const T& record);
QV_SIGNALING_PAYLOAD(AgentRegisterPayload)
QV_SIGNALING_PAYLOAD(ResumePayload)
QV_SIGNALING_PAYLOAD(ConnectionDecisionPayload)
QV_SIGNALING_PAYLOAD(SessionRevokePayload)
QV_SIGNALING_PAYLOAD(HostProofPayload)
QV_SIGNALING_PAYLOAD(ResumeStatePayload)
QV_SIGNALING_PAYLOAD(ErrorPayload)
QV_SIGNALING_PAYLOAD(SessionCodePayload)
QV_SIGNALING_PAYLOAD(ICERestartRequestPayload)
QV_SIGNALING_PAYLOAD(ReattachRevokePayload)
QV_SIGNALING_PAYLOAD(SessionCreatedPayload)
QV_SIGNALING_PAYLOAD(ComputerStatePayload)
QV_SIGNALING_PAYLOAD(ConnectionRequestPayload)
QV_SIGNALING_PAYLOAD(ConnectionRequestCancelledPayload)
QV_SIGNALING_PAYLOAD(SessionConnectedPayload)
QV_SIGNALING_PAYLOAD(SDPPayload)
QV_SIGNALING_PAYLOAD(ICECandidatePayload)
QV_SIGNALING_PAYLOAD(PathPolicyPayload)
QV_SIGNALING_PAYLOAD(MediaOutcomePayload)
QV_SIGNALING_PAYLOAD(PathPolicyAppliedPayload)
QV_SIGNALING_PAYLOAD(RelayUsageReportPayload)
QV_SIGNALING_PAYLOAD(MediaGenerationPayload)
QV_SIGNALING_PAYLOAD(SessionSuspendedPayload)
QV_SIGNALING_PAYLOAD(ResumeRequiredPayload)
QV_SIGNALING_PAYLOAD(GenerationAckPayload)
QV_SIGNALING_PAYLOAD(SessionResumedPayload)
QV_SIGNALING_PAYLOAD(ConnectionStatePayload)
QV_SIGNALING_PAYLOAD(RestartTicketPayload)
QV_SIGNALING_PAYLOAD(RestartTicketCancelPayload)
QV_SIGNALING_PAYLOAD(RestartTicketAckPayload)
QV_SIGNALING_PAYLOAD(ReattachStatePayload)
QV_SIGNALING_PAYLOAD(PreapprovalStatePayload)
QV_SIGNALING_PAYLOAD(ElevationGrantAckPayload)
QV_SIGNALING_PAYLOAD(ElevationGrantPayload)
QV_SIGNALING_PAYLOAD(DiagUploadRequestPayload)
QV_SIGNALING_PAYLOAD(AbuseReportPayload)
QV_SIGNALING_PAYLOAD(AbuseReportAckPayload)
QV_SIGNALING_PAYLOAD(BrokerGrantRequestPayload)
QV_SIGNALING_PAYLOAD(BrokerGrantResponsePayload)
QV_SIGNALING_PAYLOAD(CompanionEnvelope)
#undef QV_SIGNALING_PAYLOAD

}  // namespace qv::signaling
