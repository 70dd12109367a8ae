#include "services/filetransfer/wire.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/codec.h"
#include "core/json.h"

namespace qv::filetransfer {

namespace {

// Below this a message is parsed the general way: nothing to gain.
constexpr std::size_t kPlainDataMinBytes = 4096;

json::Value EntryValue(const FsEntry& e) {
  json::Value v = json::Value::object();
  v["name"] = e.name;
  v["path"] = e.path;
  v["kind"] = e.kind;
  json::PutI64IfNotZero(v, "size", e.size);
  json::PutIfNotEmpty(v, "modified_at", e.modified_at);
  return v;
}

bool SkipSpace(std::string_view t, std::size_t& i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i < t.size();
}

// The bounds of the value of the one top-level "data" member, when the
// message can be read without passing that value through the JSON parser:
// no string anywhere holds a backslash (so every key is spelled as it
// reads), "data" is a key of the outer object exactly once, and its value
// is a string of printable ASCII, which JSON takes as it stands. Anything
// else goes the general way, so both ways read every text alike.
std::optional<std::pair<std::size_t, std::size_t>> PlainDataValue(std::string_view t) {
  std::optional<std::pair<std::size_t, std::size_t>> found;
  int depth = 0;
  for (std::size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '\\') {
      return std::nullopt;
    } else if (c == '"') {
      const std::size_t close = t.find('"', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view s = t.substr(i + 1, close - i - 1);
      if (s.find('\\') != std::string_view::npos) return std::nullopt;
      i = close + 1;
      if (depth != 1 || s != "data") continue;
      std::size_t k = i;
      if (!SkipSpace(t, k) || t[k] != ':') continue;  // a value, not a key
      ++k;
      if (!SkipSpace(t, k) || t[k] != '"' || found) return std::nullopt;
      const std::size_t end = t.find('"', k + 1);
      if (end == std::string_view::npos) return std::nullopt;
      for (std::size_t j = k + 1; j < end; ++j) {
        const auto b = static_cast<unsigned char>(t[j]);
        if (b < 0x20 || b >= 0x7F || b == '\\') return std::nullopt;
      }
      found = {k + 1, end};
      i = end + 1;
      continue;
    }
    ++i;
  }
  return found;
}

std::optional<FileMessage> ParseGeneral(std::string_view bytes);

}  // namespace

// A chunk message is almost all "data"; a general JSON parser copies that
// value character by character, which costs more than the rest of the
// chunk's handling together. When the value can be taken as it stands
// (PlainDataValue), only the rest of the message is parsed.
std::optional<FileMessage> ParseMessage(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxMessageBytes) return std::nullopt;
  const auto data = bytes.size() >= kPlainDataMinBytes ? PlainDataValue(bytes) : std::nullopt;
  if (!data) return ParseGeneral(bytes);
  std::string rest;
  rest.reserve(bytes.size() - (data->second - data->first));
  rest.append(bytes.substr(0, data->first));
  rest.append(bytes.substr(data->second));
  auto m = ParseGeneral(rest);
  if (m) m->data.assign(bytes.substr(data->first, data->second - data->first));
  return m;
}

namespace {

std::optional<FileMessage> ParseGeneral(std::string_view bytes) {
  auto parsed = json::Parse(bytes, kMaxMessageBytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json::ObjectReader r(*parsed);
  FileMessage m;
  m.type = r.String("type").value_or("");
  m.session_id = r.String("session_id").value_or("");
  m.generation = r.U64("generation").value_or(0);
  m.transfer_id = r.String("transfer_id").value_or("");
  m.name = r.String("name").value_or("");
  m.size = r.I64("size").value_or(0);
  m.sha256 = r.String("sha256").value_or("");
  m.offset = r.I64("offset").value_or(0);
  m.next = r.I64("next").value_or(0);
  m.data = r.String("data").value_or("");
  m.ok = r.Bool("ok").value_or(false);
  m.error = r.String("error").value_or("");
  m.direction = r.String("direction").value_or("");
  m.destination = r.String("destination").value_or("");
  m.request_id = r.String("request_id").value_or("");
  m.op = r.String("op").value_or("");
  m.path = r.String("path").value_or("");
  m.parent = r.String("parent").value_or("");
  m.next_offset = r.I64("next_offset").value_or(0);
  m.skipped = r.Strings("skipped").value_or(std::vector<std::string>{});
  m.destination_dir = r.String("destination_dir").value_or("");
  m.relative_parts = r.Strings("relative_parts").value_or(std::vector<std::string>{});
  m.limit = r.I64("limit").value_or(0);
  // The host never needs "roots" and "entries" from the viewer; they are
  // read for the viewer's side and the tests, with the same strict types.
  if (const json::Value* roots = r.Raw("roots"); roots != nullptr) {
    if (!roots->is_array()) return std::nullopt;
    for (const auto& v : *roots) {
      json::ObjectReader e(v);
      m.roots.push_back(FsRoot{e.String("name").value_or(""), e.String("path").value_or("")});
      if (!e.ok()) return std::nullopt;
    }
  }
  if (const json::Value* entries = r.Raw("entries"); entries != nullptr) {
    if (!entries->is_array()) return std::nullopt;
    for (const auto& v : *entries) {
      json::ObjectReader e(v);
      FsEntry f;
      f.name = e.String("name").value_or("");
      f.path = e.String("path").value_or("");
      f.kind = e.String("kind").value_or("");
      f.size = e.I64("size").value_or(0);
      f.modified_at = e.String("modified_at").value_or("");
      if (!e.ok()) return std::nullopt;
      m.entries.push_back(std::move(f));
    }
  }
  if (!r.ok()) return std::nullopt;
  return m;
}

}  // namespace

std::string EncodeEntry(const FsEntry& e) { return json::Write(EntryValue(e)); }

namespace {

void AppendNumber(std::string& out, auto v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The members that come before "data", in the wire's key order, without the
// closing brace; written by hand, since a chunk is written for every 32 KiB
// and its head should cost no tree.
void AppendHead(const FileMessage& m, std::string& out) {
  out += "{\"type\":";
  json::AppendString(out, m.type);
  out += ",\"session_id\":";
  json::AppendString(out, m.session_id);
  out += ",\"generation\":";
  AppendNumber(out, m.generation);
  out += ",\"transfer_id\":";
  json::AppendString(out, m.transfer_id);
  if (!m.name.empty()) {
    out += ",\"name\":";
    json::AppendString(out, m.name);
  }
  if (m.size != 0) {
    out += ",\"size\":";
    AppendNumber(out, m.size);
  }
  if (!m.sha256.empty()) {
    out += ",\"sha256\":";
    json::AppendString(out, m.sha256);
  }
  if (m.offset != 0) {
    out += ",\"offset\":";
    AppendNumber(out, m.offset);
  }
  if (m.next != 0) {
    out += ",\"next\":";
    AppendNumber(out, m.next);
  }
}

json::Value TailValue(const FileMessage& m) {
  json::Value v = json::Value::object();
  json::PutIfTrue(v, "ok", m.ok);
  json::PutIfNotEmpty(v, "error", m.error);
  json::PutIfNotEmpty(v, "direction", m.direction);
  json::PutIfNotEmpty(v, "destination", m.destination);
  json::PutIfNotEmpty(v, "request_id", m.request_id);
  json::PutIfNotEmpty(v, "op", m.op);
  json::PutListIfNotEmpty(v, "roots", m.roots, [](const FsRoot& r) {
    json::Value o = json::Value::object();
    o["name"] = r.name;
    o["path"] = r.path;
    return o;
  });
  json::PutIfNotEmpty(v, "path", m.path);
  json::PutIfNotEmpty(v, "parent", m.parent);
  json::PutListIfNotEmpty(v, "entries", m.entries, EntryValue);
  json::PutI64IfNotZero(v, "next_offset", m.next_offset);
  json::PutListIfNotEmpty(v, "skipped", m.skipped);
  json::PutIfNotEmpty(v, "destination_dir", m.destination_dir);
  json::PutListIfNotEmpty(v, "relative_parts", m.relative_parts);
  json::PutI64IfNotZero(v, "limit", m.limit);
  return v;
}

// The members after "data", and the closing brace.
void AppendTail(const FileMessage& m, std::string& out) {
  const json::Value tail = TailValue(m);
  if (tail.empty()) {
    out += '}';
    return;
  }
  out += ',';
  out.append(json::Write(tail), 1);
}

}  // namespace

// A chunk message is almost all "data": rather than copying that value into
// a JSON tree and writing the tree, the members before it are written, then
// the value straight from the message, then the members after it.
std::string EncodeMessage(const FileMessage& m) {
  std::string out;
  AppendHead(m, out);
  if (!m.data.empty()) {
    out.reserve(out.size() + m.data.size() + 16);
    out += ",\"data\":";
    json::AppendString(out, m.data);
  }
  AppendTail(m, out);
  return out;
}

void AppendDataMessage(const FileMessage& m, std::string_view raw, std::string& out) {
  AppendHead(m, out);
  if (!raw.empty()) {
    // Base64 text never needs escaping in a JSON string.
    out.reserve(out.size() + (raw.size() + 2) / 3 * 4 + 16);
    out += ",\"data\":\"";
    Base64StdAppend(raw, out);
    out += '"';
  }
  AppendTail(m, out);
}

}  // namespace qv::filetransfer
