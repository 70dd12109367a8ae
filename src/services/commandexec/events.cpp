#include "services/commandexec/events.h"

#include "core/json.h"

namespace qv::commandexec {
namespace {

void Key(std::string& out, std::string_view key) {
  out += ",\"";
  out += key;  // our own keys: plain ASCII, nothing to escape
  out += "\":";
}

// Escaped by the one writer of every message, so output text reads the same
// in an event as anywhere else.
void Text(std::string& out, std::string_view key, std::string_view value) {
  Key(out, key);
  json::AppendString(out, value);
}

void TextIfNotEmpty(std::string& out, std::string_view key, std::string_view value) {
  if (!value.empty()) Text(out, key, value);
}

void TrueIf(std::string& out, std::string_view key, bool value) {
  if (!value) return;
  Key(out, key);
  out += "true";
}

void Base(std::string& out, std::string_view session_id, std::uint64_t generation,
          std::string_view job_id) {
  out += "{\"type\":\"command_event\"";
  Text(out, "session_id", session_id);
  Key(out, "generation");
  out += std::to_string(generation);
  Text(out, "job_id", job_id);
}

}  // namespace

std::string EncodeJobEvent(const JobEventFields& f) {
  std::string out;
  // The data plus the keys and short values around it; escapes may grow it.
  out.reserve(f.data.size() + f.session_id.size() + f.job_id.size() + f.digest.size() +
              f.error.size() + 320);
  Base(out, f.session_id, f.generation, f.job_id);
  TextIfNotEmpty(out, "digest", f.digest);
  Text(out, "state", f.state);
  TextIfNotEmpty(out, "stream", f.stream);
  if (f.seq != 0) {
    Key(out, "seq");
    out += std::to_string(f.seq);
  }
  TextIfNotEmpty(out, "data", f.data);
  TrueIf(out, "snapshot", f.snapshot);
  TrueIf(out, "snapshot_begin", f.begin);
  TrueIf(out, "snapshot_end", f.end);
  if (f.with_outcome && f.exit_code) {
    Key(out, "exit_code");
    out += std::to_string(*f.exit_code);
  }
  if (f.with_outcome) TextIfNotEmpty(out, "error", f.error);
  TrueIf(out, "truncated", f.truncated);
  TrueIf(out, "output_evicted", f.evicted);
  TrueIf(out, "elevated", f.elevated);
  out += '}';
  return out;
}

std::string EncodeRefusal(std::string_view session_id, std::uint64_t generation,
                          std::string_view job_id, std::string_view reason) {
  std::string out;
  Base(out, session_id, generation, job_id);
  Text(out, "state", "rejected");
  Text(out, "error", reason);
  out += '}';
  return out;
}

}  // namespace qv::commandexec
