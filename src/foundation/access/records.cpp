#include "foundation/access/records.h"

#include <concepts>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/format.h"

namespace qv::access {
namespace {

using json::Value;

// The text the peers write for their zero time, which lies far outside the
// range of a nanosecond time_point; the zero time_point stands for it here.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

enum Omit : bool { kKeep = false, kOmitEmpty = true };

// Each record lists its fields once, in key order, through Visit. The writer
// and the reader below walk that one list, so the two directions cannot
// drift apart.
#define QV_FIELDS(T)                               \
  template <class V, class R>                      \
  requires std::same_as<std::remove_const_t<R>, T> \
  void Visit(V& v, R& r)

QV_FIELDS(Revoked) {
  v.String("request_id", r.request_id);
  v.String("reason", r.reason);
  v.String("code", r.code, kOmitEmpty);
}

QV_FIELDS(Left) {
  v.String("firm", r.firm);
  v.String("claim", r.claim);
}

QV_FIELDS(OwnJoin) {
  v.String("firm", r.firm);
  v.Uint("seq", r.seq);
  v.String("head", r.head);
  v.String("firm_name", r.firm_name, kOmitEmpty);
  v.String("account", r.account, kOmitEmpty);
  v.String("nonce", r.nonce, kOmitEmpty);
}

QV_FIELDS(JoinInfo) {
  v.String("status", r.status);
  v.String("firm_name", r.firm_name, kOmitEmpty);
}

QV_FIELDS(JoinCheck) {
  v.String("request_id", r.request_id);
  v.String("token", r.token);
  v.String("firm", r.firm);
}

QV_FIELDS(JoinInfoReport) {
  v.String("request_id", r.request_id);
  v.String("status", r.status);
  v.String("firm_name", r.firm_name, kOmitEmpty);
}

QV_FIELDS(BeginJoinResult) {
  v.String("firm", r.firm);
  v.String("firm_short", r.firm_short);
  v.Uint("seq", r.seq);
  v.String("head", r.head);
  v.String("token", r.token, kOmitEmpty);
  v.String("firm_name", r.firm_name, kOmitEmpty);
}

QV_FIELDS(PendingJoin) {
  v.String("request_id", r.request_id);
  v.String("firm", r.firm);
  v.Uint("seq", r.seq);
  v.String("head", r.head);
  v.String("claim", r.claim);
  v.String("how", r.how);
  v.String("token", r.token, kOmitEmpty);
}

QV_FIELDS(Status) {
  v.String("state", r.state);
  v.Bool("joined", r.joined);
  v.String("firm", r.firm, kOmitEmpty);
  v.String("firm_short", r.firm_short, kOmitEmpty);
  v.String("firm_name", r.firm_name, kOmitEmpty);
  v.String("computer_fp", r.computer_fp, kOmitEmpty);
  v.String("computer_short", r.computer_short, kOmitEmpty);
  v.String("kfp", r.kfp, kOmitEmpty);
  v.Bool("key_rotate_pending", r.key_rotate_pending, kOmitEmpty);
  v.String("how", r.how, kOmitEmpty);
  v.TimeField("joined_at", r.joined_at);
  v.Uint("chain_seq", r.chain_seq);
  v.Uint("access_version", r.access_version);
  v.Bool("list_applied", r.list_applied, kOmitEmpty);
  v.TimeField("applied_at", r.applied_at);
  v.Bool("touch", r.touch, kOmitEmpty);
  v.String("code", r.code, kOmitEmpty);
  v.Bool("join_guard", r.join_guard);
  v.String("guard_kind", r.guard_kind, kOmitEmpty);
  v.Object("guard_own", r.guard_own);
  v.Object("join_check", r.join_check);
  v.Object("join_info", r.join_info);
  v.Object("begun", r.begun);
  v.Object("pending_join", r.pending_join);
  v.String("join_result", r.join_result, kOmitEmpty);
  v.Bool("msi_tainted", r.msi_tainted, kOmitEmpty);
  v.String("msi_code", r.msi_code, kOmitEmpty);
  v.Object("left", r.left);
  v.Bool("live", r.live);
  v.Bool("busy", r.busy);
  v.ObjectList("revoked", r.revoked);
}

QV_FIELDS(Event) {
  v.String("kind", r.kind);
  v.String("request_id", r.request_id, kOmitEmpty);
  v.String("person", r.person, kOmitEmpty);
  v.String("name", r.name, kOmitEmpty);
  v.String("device", r.device, kOmitEmpty);
  v.String("device_name", r.device_name, kOmitEmpty);
  v.String("purpose", r.purpose, kOmitEmpty);
  v.String("code", r.code, kOmitEmpty);
  v.TimeField("at", r.at);
  v.Int("count", r.count, kOmitEmpty);
}

QV_FIELDS(GrantInfo) {
  v.String("person", r.person);
  v.String("name", r.name, kOmitEmpty);
  v.String("device", r.device);
  v.String("device_name", r.device_name, kOmitEmpty);
  v.Strings("rights", r.rights);
  v.OptionalTime("until", r.until);
  v.Bool("touch", r.touch);
  v.Uint("access_version", r.access_version);
  v.String("purpose", r.purpose);
}

QV_FIELDS(Challenge) {
  v.String("challenge_id", r.id);
  v.String("computer", r.computer);
  v.String("session", r.session);
  v.String("request", r.request);
  v.String("person", r.person);
  v.String("purpose", r.purpose);
  v.String("host_nonce", r.host_nonce);
  v.Bool("touch", r.touch);
  v.Int("expires_in_s", r.expires_in_s);
}

QV_FIELDS(VerifyResult) {
  v.String("status", r.status);
  v.String("code", r.code, kOmitEmpty);
  v.Duration("retry_after", r.retry_after, kOmitEmpty);
  v.Int("challenges", r.challenges);
  v.Bool("touch_again", r.touch_again, kOmitEmpty);
  v.Object("grant", r.grant);
}

QV_FIELDS(ApplyResult) {
  v.String("status", r.status);
  v.Bytes("receipt", r.receipt, kOmitEmpty);
  v.String("code", r.code, kOmitEmpty);
  v.String("firm", r.firm, kOmitEmpty);
  v.Uint("chain_seq", r.chain_seq);
  v.Uint("access_version", r.access_version);
  v.ObjectList("revoked", r.revoked);
}

QV_FIELDS(ReleaseResult) {
  v.String("status", r.status);
  v.String("code", r.code, kOmitEmpty);
  v.String("claim", r.claim, kOmitEmpty);
  v.Bool("key_replaced", r.key_replaced, kOmitEmpty);
}

QV_FIELDS(RaiseRequest) {
  v.String("kind", r.kind);
  v.String("in_session", r.in_session);
  v.Object("own", r.own);
}

QV_FIELDS(BeginRequest) {
  v.String("request_id", r.request_id);
  v.String("session_id", r.session_id);
  v.String("person", r.person);
  v.String("purpose", r.purpose);
  v.Bytes("client_key", r.client_key);
  v.String("label", r.label, kOmitEmpty);
}

QV_FIELDS(ChallengeRequest) {
  v.String("request_id", r.request_id);
  v.Bytes("fp_host", r.fp_host);
  v.Bytes("fp_client", r.fp_client);
}

QV_FIELDS(VerifyRequest) {
  v.String("challenge_id", r.challenge_id);
  v.Bytes("proof", r.proof);
  v.Bytes("touch", r.touch, kOmitEmpty);
}

QV_FIELDS(ReproveRequest) {
  v.String("request_id", r.request_id);
  v.String("purpose", r.purpose);
  v.Bytes("fp_host", r.fp_host, kOmitEmpty);
  v.Bytes("fp_client", r.fp_client, kOmitEmpty);
}

#undef QV_FIELDS

std::string TimeText(Time t) {
  return t == Time{} ? std::string(kZeroTimeText) : FormatRFC3339Nano(t);
}

// Builds one object, keys in visiting order. Nested records are always
// optional or listed, and are left out when absent or empty.
class Writer {
 public:
  void String(std::string_view key, const std::string& s, Omit omit = kKeep) {
    if (omit && s.empty()) return;
    Put(key, s);
  }
  void Bytes(std::string_view key, const std::string& b, Omit omit = kKeep) {
    if (omit) {
      json::PutBytesIfNotEmpty(obj_, key, b);
    } else {
      // A byte string the peers never filled is nil there, written as null.
      if (b.empty()) {
        Put(key, nullptr);
      } else {
        json::PutBytes(obj_, key, b);
      }
    }
  }
  void Bool(std::string_view key, bool b, Omit omit = kKeep) {
    if (omit && !b) return;
    Put(key, b);
  }
  void Uint(std::string_view key, std::uint64_t u, Omit omit = kKeep) {
    if (omit && u == 0) return;
    Put(key, u);
  }
  void Int(std::string_view key, std::int64_t i, Omit omit = kKeep) {
    if (omit && i == 0) return;
    Put(key, i);
  }
  void Duration(std::string_view key, std::chrono::nanoseconds d, Omit omit = kKeep) {
    Int(key, d.count(), omit);
  }
  void TimeField(std::string_view key, Time t) { Put(key, TimeText(t)); }
  void OptionalTime(std::string_view key, const std::optional<Time>& t) {
    if (t) Put(key, TimeText(*t));
  }
  void Strings(std::string_view key, const std::vector<std::string>& list) {
    obj_[std::string(key)] = json::ListNullIfEmpty(list);
  }
  template <class T>
  void Object(std::string_view key, const std::optional<T>& record) {
    if (record) Put(key, ToJSON(*record));
  }
  template <class T>
  void ObjectList(std::string_view key, const std::vector<T>& list) {
    json::PutListIfNotEmpty(obj_, key, list, [](const T& r) { return ToJSON(r); });
  }

  Value Take() { return std::move(obj_); }

 private:
  template <class X>
  void Put(std::string_view key, X&& x) {
    obj_[std::string(key)] = std::forward<X>(x);
  }

  Value obj_ = Value::object();
};

// Fills a record from one object; the first failure is kept and reported.
class Reader {
 public:
  explicit Reader(const Value& v) : fields_(v) {}

  void String(std::string_view key, std::string& s, Omit = kKeep) {
    if (auto got = fields_.String(key)) s = std::move(*got);
  }
  void Bytes(std::string_view key, std::string& b, Omit = kKeep) {
    if (auto got = fields_.Bytes(key)) b = std::move(*got);
  }
  void Bool(std::string_view key, bool& b, Omit = kKeep) {
    if (auto got = fields_.Bool(key)) b = *got;
  }
  void Uint(std::string_view key, std::uint64_t& u, Omit = kKeep) {
    if (auto got = fields_.U64(key)) u = *got;
  }
  void Int(std::string_view key, std::int64_t& i, Omit = kKeep) {
    if (auto got = fields_.I64(key)) i = *got;
  }
  void Duration(std::string_view key, std::chrono::nanoseconds& d, Omit = kKeep) {
    if (auto got = fields_.I64(key)) d = std::chrono::nanoseconds(*got);
  }
  void TimeField(std::string_view key, Time& t) {
    if (auto got = ReadTime(key)) t = *got;
  }
  void OptionalTime(std::string_view key, std::optional<Time>& t) { t = ReadTime(key); }
  void Strings(std::string_view key, std::vector<std::string>& list) {
    if (auto got = fields_.Strings(key)) list = std::move(*got);
  }
  template <class T>
  void Object(std::string_view key, std::optional<T>& record) {
    const Value* raw = fields_.Raw(key);
    if (raw == nullptr) return;
    T nested;
    if (auto read = FromJSON(*raw, nested); !read) {
      Note(Errorf("json: field %s: %w", key, read.error()));
      return;
    }
    record = std::move(nested);
  }
  template <class T>
  void ObjectList(std::string_view key, std::vector<T>& list) {
    const Value* raw = fields_.Raw(key);
    if (raw == nullptr) return;
    if (!raw->is_array()) {
      Note(Errorf("json: cannot unmarshal %s into field %s of type array", raw->type_name(), key));
      return;
    }
    for (const Value& element : *raw) {
      T nested;
      if (auto read = FromJSON(element, nested); !read) {
        Note(Errorf("json: field %s: %w", key, read.error()));
        return;
      }
      list.push_back(std::move(nested));
    }
  }

  Result<void> Finish() const {
    if (!fields_.ok()) return Fail(*fields_.error());
    if (error_) return Fail(*error_);
    return {};
  }

 private:
  std::optional<Time> ReadTime(std::string_view key) {
    auto text = fields_.String(key);
    if (!text) return std::nullopt;
    if (*text == kZeroTimeText) return Time{};
    auto t = ParseRFC3339(*text);
    if (!t) {
      Note(t.error());
      return std::nullopt;
    }
    return *t;
  }

  void Note(Error err) {
    if (!error_) error_ = std::move(err);
  }

  json::ObjectReader fields_;
  std::optional<Error> error_;
};

}  // namespace

#define QV_ACCESS_JSON(T)                               \
  json::Value ToJSON(const T& record) {                 \
    Writer w;                                           \
    Visit(w, record);                                   \
    return w.Take();                                    \
  }                                                     \
  Result<void> FromJSON(const json::Value& v, T& out) { \
    out = T{};                                          \
    Reader r(v);                                        \
    Visit(r, out);                                      \
    return r.Finish();                                  \
  }
QV_ACCESS_JSON(Revoked)
QV_ACCESS_JSON(Left)
QV_ACCESS_JSON(OwnJoin)
QV_ACCESS_JSON(JoinInfo)
QV_ACCESS_JSON(JoinCheck)
QV_ACCESS_JSON(JoinInfoReport)
QV_ACCESS_JSON(BeginJoinResult)
QV_ACCESS_JSON(PendingJoin)
QV_ACCESS_JSON(Status)
QV_ACCESS_JSON(Event)
QV_ACCESS_JSON(GrantInfo)
QV_ACCESS_JSON(Challenge)
QV_ACCESS_JSON(VerifyResult)
QV_ACCESS_JSON(ApplyResult)
QV_ACCESS_JSON(ReleaseResult)
QV_ACCESS_JSON(RaiseRequest)
QV_ACCESS_JSON(BeginRequest)
QV_ACCESS_JSON(ChallengeRequest)
QV_ACCESS_JSON(VerifyRequest)
QV_ACCESS_JSON(ReproveRequest)
#undef QV_ACCESS_JSON

}  // namespace qv::access
