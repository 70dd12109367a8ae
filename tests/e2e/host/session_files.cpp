#include "session_files.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/files.h"
#include "core/format.h"
#include "core/log.h"
#include "host_kit.h"
#include "services/filetransfer/host.h"

namespace qv::e2e {

namespace {

// Logs the window's events, so a test can follow them in the host's output.
class LogController final : public filetransfer::Controller {
 public:
  void OnFileEvent(const filetransfer::Event& e) override {
    if (e.state == "progress") return;
    log::Printf("[E2E] file event direction=%s name=%q state=%s bytes=%d total=%d error=%s",
                e.direction, e.name, e.state, e.bytes, e.total, e.error);
  }
};

// With --files-trace FILE: the file host's side of the transfer timeline.
// It stands between the peer and the host and times, per message, the
// host's handling of what arrives, each send (sealing and handing to the
// association), and the host's idle time between one message and the next,
// so the benchmark can tell the host's share of a window's round trip from
// the browser's and the transport's. After each transfer: three summary log
// lines, and every message's wall-clock moment, direction, type, offset and
// next appended to FILE as JSON lines.
class TraceHost final : public webrtc::ChannelHost {
 public:
  TraceHost(std::shared_ptr<filetransfer::Host> inner, std::string path)
      : inner_(std::move(inner)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      log::Printf("[E2E] files trace: open %s: errno %d", path, errno);
    } else {
      st_->file = UniqueFd(fd);
    }
  }

  bool SetSenderForGeneration(const std::string& sender_id, std::uint64_t generation,
                              webrtc::ChannelSender send) override {
    // The host keeps the sender and may outlive this wrapper: the sender
    // shares the figures rather than pointing at it.
    return inner_->SetSenderForGeneration(
        sender_id, generation, [st = st_, send = std::move(send)](std::string_view bytes) {
          const auto t0 = st->clock.Monotonic();
          const bool ok = send(bytes);
          st->Note(st->sends, t0);
          st->Event("out", bytes);
          // The result is the last message of a transfer.
          if (bytes.find("\"transfer_result\"") != std::string_view::npos) st->Report();
          return ok;
        });
  }
  void HandleMessage(const std::string& sender_id, std::uint64_t generation,
                     std::string_view bytes) override {
    const auto t0 = st_->clock.Monotonic();
    st_->Event("in", bytes);
    {
      std::lock_guard lock(st_->mu);
      if (st_->last_done != Clock::MonoTime{}) st_->idle.push_back(Ms(t0 - st_->last_done));
    }
    inner_->HandleMessage(sender_id, generation, bytes);
    st_->Note(st_->handles, t0);
    std::lock_guard lock(st_->mu);
    st_->last_done = st_->clock.Monotonic();
  }
  void ClearSenderFor(const std::string& sender_id) override { inner_->ClearSenderFor(sender_id); }
  void Publish() override { inner_->Publish(); }

 private:
  static double Ms(Clock::MonoTime::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  }
  static std::string Stats(std::vector<double> v) {
    if (v.empty()) return "n=0";
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    const auto at = [&](double q) {
      return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
    };
    return Sprintf("n=%d p50=%.3f p90=%.3f max=%.1f sum=%.1f", v.size(), at(0.5), at(0.9), v.back(),
                   sum);
  }
  struct State {
    Clock& clock = RealClock();
    UniqueFd file;  // the per-message events, one JSON line each
    std::mutex mu;
    std::vector<double> handles, sends, idle;
    std::string events;
    Clock::MonoTime last_done{};

    static std::string Field(std::string_view m, std::string_view key, bool text) {
      const auto at = m.find(key);
      if (at == std::string_view::npos) return "null";
      std::size_t i = at + key.size(), j = i;
      if (text) {
        j = m.find('"', i);
        return j == std::string_view::npos ? "null" : Sprintf("%q", m.substr(i, j - i));
      }
      while (j < m.size() && m[j] >= '0' && m[j] <= '9') ++j;
      return j == i ? "null" : std::string(m.substr(i, j - i));
    }
    // Wall-clock milliseconds, so the page's times (performance.timeOrigin
    // + now) line up with these.
    void Event(std::string_view dir, std::string_view m) {
      if (!file) return;
      const double at =
          std::chrono::duration<double, std::milli>(clock.Now().time_since_epoch()).count();
      std::string line =
          Sprintf("{\"at\":%.3f,\"dir\":\"%s\",\"type\":%s,\"offset\":%s,\"next\":%s}\n", at, dir,
                  Field(m, "\"type\":\"", true), Field(m, "\"offset\":", false),
                  Field(m, "\"next\":", false));
      std::lock_guard lock(mu);
      events += line;
    }

    void Note(std::vector<double>& into, Clock::MonoTime t0) {
      const double ms = Ms(clock.Monotonic() - t0);
      std::lock_guard lock(mu);
      into.push_back(ms);
    }
    // Called from inside a send, which the host makes outside its own lock.
    void Report() {
      std::vector<double> h, s, i;
      std::string ev;
      {
        std::lock_guard lock(mu);
        h.swap(handles);
        s.swap(sends);
        i.swap(idle);
        ev.swap(events);
        last_done = {};
      }
      if (file) {
        if (auto ok = WriteAll(file.get(), ev); !ok)
          log::Printf("[E2E] files trace: %v", ok.error());
      }
      log::Printf("[E2E] files trace handle_ms %s", Stats(std::move(h)));
      log::Printf("[E2E] files trace send_ms %s", Stats(std::move(s)));
      log::Printf("[E2E] files trace idle_ms %s", Stats(std::move(i)));
    }
  };

  const std::shared_ptr<filetransfer::Host> inner_;
  const std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace

std::optional<session::FilesOptions> FilesFromArgs(int argc, char** argv, session::Hooks& hooks) {
  const std::string root = ArgValue(argc, argv, "--files");
  if (root.empty()) return std::nullopt;
  if (const std::string trace = ArgValue(argc, argv, "--files-trace"); !trace.empty()) {
    hooks.wrap_files =
        [trace](std::shared_ptr<filetransfer::Host> host) -> std::shared_ptr<webrtc::ChannelHost> {
      return std::make_shared<TraceHost>(std::move(host), trace);
    };
  }
  return session::FilesOptions{.destination_root = root,
                               .controller = std::make_shared<LogController>()};
}

}  // namespace qv::e2e
