// A console with one recording sender, for the console's tests.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json.h"
#include "services/commandexec/host.h"

namespace qv::commandexec::testing {

// Every event a sender got, parsed, in order. Thread-safe.
class Recorder {
 public:
  SendFunc Sender() {
    return [this](std::string_view bytes) {
      std::lock_guard lock(mu_);
      events_.push_back(json::Parse(bytes).value());
      raw_bytes_ += bytes.size();
      cv_.notify_all();
      return true;
    };
  }
  std::vector<json::Value> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<json::Value> For(const std::string& job_id) {
    std::lock_guard lock(mu_);
    std::vector<json::Value> out;
    for (const auto& e : events_) {
      if (e.value("job_id", "") == job_id) out.push_back(e);
    }
    return out;
  }
  // Waits until the job's events include a snapshot end, or `n` events in
  // all when n > 0. Answers the job's events.
  std::vector<json::Value> WaitEnd(const std::string& job_id,
                                   std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, bound, [&] { return HasEndLocked(job_id); });
    std::vector<json::Value> out;
    for (const auto& e : events_) {
      if (e.value("job_id", "") == job_id) out.push_back(e);
    }
    return out;
  }
  bool WaitFor(const std::function<bool(const json::Value&)>& pred,
               std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] {
      for (const auto& e : events_) {
        if (pred(e)) return true;
      }
      return false;
    });
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  bool HasEndLocked(const std::string& job_id) {
    for (const auto& e : events_) {
      if (e.value("job_id", "") == job_id &&
          (e.value("snapshot_end", false) || e.value("state", "") == "rejected")) {
        return true;
      }
    }
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::Value> events_;
  std::size_t raw_bytes_ = 0;
};

inline std::string SubmitText(const std::string& job, const std::string& command,
                              std::uint64_t generation = 1, const std::string& session = "sess-1") {
  json::Value m = json::Value::object();
  m["type"] = "command_submit";
  m["session_id"] = session;
  m["generation"] = generation;
  m["job_id"] = job;
  m["command"] = command;
  return json::Write(m);
}

inline std::string RequestText(const std::string& type, const std::string& job,
                               std::uint64_t generation = 1) {
  json::Value m = json::Value::object();
  m["type"] = type;
  m["session_id"] = "sess-1";
  m["generation"] = generation;
  m["job_id"] = job;
  return json::Write(m);
}

// The live output of one stream, joined in "seq" order (and checked to come
// in that order), from a job's events.
inline std::string LiveOutput(const std::vector<json::Value>& events, const std::string& stream) {
  std::string out;
  for (const auto& e : events) {
    if (e.value("snapshot", false) || !e.contains("seq")) continue;
    if (e.value("stream", "") == stream) out += e.value("data", "");
  }
  return out;
}

// The last event of a job's last snapshot.
inline json::Value Final(const std::vector<json::Value>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->value("snapshot_end", false)) return *it;
  }
  return json::Value::object();
}

// Processes whose command line contains `marker` (the process table, read
// from /proc).
// A file of /proc, or "" when it cannot be read (its process may be gone).
inline std::string ReadProcFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

inline int CountProcesses(const std::string& marker) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  std::vector<std::string> pids;
  alignas(8) char buf[16384];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      const auto* ent = reinterpret_cast<const dirent64*>(buf + off);
      const std::string name = ent->d_name;
      if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
        pids.push_back(name);
      }
      off += ent->d_reclen;
    }
  }
  ::close(dir);
  int n = 0;
  for (const std::string& name : pids) {
    const std::string cmd = ReadProcFile("/proc/" + name + "/cmdline");
    const std::string stat = ReadProcFile("/proc/" + name + "/stat");
    // A zombie waiting for its parent holds nothing and runs nothing.
    const auto paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
    if (cmd.find(marker) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace qv::commandexec::testing
