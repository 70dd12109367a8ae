#include "services/audioworker/supervisor.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/json.h"
#include "services/audio/profile.h"

extern char** environ;

namespace qv::audioworker {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxRestarts = 3;
constexpr std::size_t kEventCap = 32;
constexpr std::size_t kInboxCap = 64;

std::chrono::nanoseconds Or(std::chrono::nanoseconds v, std::chrono::nanoseconds d) {
  return v > 0ns ? v : d;
}

Timing Merge(const Timing& t) {
  return Timing{Or(t.handshake, 5s), Or(t.heartbeat, 5s), Or(t.ping, 1s),
                Or(t.restart_delay, 500ms), Or(t.shutdown_grace, 1s)};
}

class ChildWorker final : public WorkerProcess {
 public:
  explicit ChildWorker(pid_t pid) : pid_(pid) {}
  ~ChildWorker() override {
    (void)Kill();
    (void)Wait();
  }
  pid_t Pid() const override { return pid_; }
  Result<void> Kill() override {
    std::lock_guard lock(mu_);
    if (status_ || ::kill(pid_, SIGKILL) == 0 || errno == ESRCH) return {};
    return Fail(ErrnoError("audioworker: kill", errno));
  }
  int Wait() override {
    {
      std::lock_guard lock(mu_);
      if (status_) return *status_;
    }
    // Waiting without reaping first keeps the pid ours for a concurrent Kill.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    if (status_) return *status_;
    int st = 0;
    int code = -1;
    if (::waitpid(pid_, &st, 0) == pid_ && WIFEXITED(st)) code = WEXITSTATUS(st);
    status_ = code;
    return code;
  }

 private:
  const pid_t pid_;
  std::mutex mu_;
  std::optional<int> status_;
};

}  // namespace

const Error& ErrFailedAfterRestarts() {
  static const Error err = Error::New("audioworker: failed after restarts");
  return err;
}
const Error& ErrClosed() {
  static const Error err = Error::New("audioworker: closed");
  return err;
}

std::string StateJson(const State& s) {
  json::Value m = json::Value::object();
  m["state"] = s.change.state;
  json::PutIfNotEmpty(m, "reason", s.change.reason);
  json::PutIfNotZero(m, "hresult", s.change.hresult);
  json::Value d = json::Value::object();
  json::PutIfNotEmpty(d, "mix_format", s.change.device.mix_format);
  json::PutIfNotZero(d, "sample_rate", s.change.device.sample_rate);
  json::PutIfNotZero(d, "channels", s.change.device.channels);
  m["device"] = d;
  json::PutIfNotZero(m, "reopen_count", s.change.reopens);
  json::PutIfNotZero(m, "worker", s.worker);
  json::PutIfNotZero(m, "worker_restarts", s.restarts);
  return json::Write(m);
}

Result<Launched> LaunchWorker(const std::string& exe, const std::vector<std::string>& args) {
  int to[2], from[2];
  if (::pipe2(to, O_CLOEXEC) != 0) return Fail(ErrnoError("audioworker: pipe", errno));
  UniqueFd to_r(to[0]), to_w(to[1]);
  if (::pipe2(from, O_CLOEXEC) != 0) return Fail(ErrnoError("audioworker: pipe", errno));
  UniqueFd from_r(from[0]), from_w(from[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  int rc = 0;
  auto add = [&](int r) {
    if (rc == 0) rc = r;
  };
  // Through spare numbers first, so that neither dup2 overwrites the other's
  // source when a pipe end already sits on 3 or 4.
  add(posix_spawn_file_actions_adddup2(&actions, to_r.get(), 100));
  add(posix_spawn_file_actions_adddup2(&actions, from_w.get(), 101));
  add(posix_spawn_file_actions_adddup2(&actions, 100, 3));
  add(posix_spawn_file_actions_adddup2(&actions, 101, 4));
  add(posix_spawn_file_actions_addclosefrom_np(&actions, 5));
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  add(posix_spawnattr_setsigdefault(&attr, &all));
  add(posix_spawnattr_setsigmask(&attr, &none));
  add(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  std::vector<std::string> argv_text = {exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(ErrnoError("audioworker: start " + exe, rc));
  Launched l;
  l.process = std::make_unique<ChildWorker>(pid);
  l.from_worker = std::move(from_r);
  l.to_worker = std::move(to_w);
  return l;
}

// One worker run: its process, pipes, reader and waiter, and what they hand on.
struct Supervisor::Run {
  Launched w;
  UniqueFd quit{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Message> inbox;
  bool inbox_ended = false;
  std::optional<int> exit_status;
  bool wake = false;  // a loss hint or stop
  std::thread reader, waiter;

  void Start() {
    reader = std::thread([this] {
      for (;;) {
        pollfd fds[2] = {{w.from_worker.get(), POLLIN, 0}, {quit.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[1].revents != 0) break;
        auto m = ReadMsg(w.from_worker.get());
        std::unique_lock lock(mu);
        if (!m) break;
        // At most 64 messages wait for the run; the reader waits for room.
        cv.wait(lock, [&] { return inbox.size() < kInboxCap || Quitting(); });
        if (Quitting()) break;
        inbox.push_back(std::move(*m));
        cv.notify_all();
      }
      std::lock_guard lock(mu);
      inbox_ended = true;
      cv.notify_all();
    });
    waiter = std::thread([this] {
      const int code = w.process->Wait();
      std::lock_guard lock(mu);
      exit_status = code;
      cv.notify_all();
    });
  }
  bool Quitting() const {
    pollfd p = {quit.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  void Quit() {
    const std::uint64_t one = 1;
    (void)!::write(quit.get(), &one, sizeof one);
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

Supervisor::Supervisor(Options options)
    : opts_(std::move(options)),
      timing_(Merge(opts_.timing)),
      clock_(opts_.clock != nullptr ? *opts_.clock : RealClock()),
      frames_(5, 100ms, clock_) {}

Supervisor::~Supervisor() { Close(); }

void Supervisor::Log(const std::string& line) {
  if (opts_.logf) opts_.logf(line);
}

void Supervisor::Publish(State s) {
  {
    std::lock_guard lock(mu_);
    while (events_.size() >= kEventCap) events_.pop_front();
    events_.push_back(std::move(s));
  }
  events_cv_.notify_all();
  if (opts_.on_event) opts_.on_event();
}

std::vector<State> Supervisor::TakeEvents() {
  std::lock_guard lock(mu_);
  std::vector<State> out(events_.begin(), events_.end());
  events_.clear();
  return out;
}

bool Supervisor::WaitEvent(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return events_cv_.wait_for(lock, bound, [&] { return !events_.empty(); });
}

std::pair<Stats, int> Supervisor::GetStats() {
  std::lock_guard lock(mu_);
  return {stats_, restarts_};
}

pid_t Supervisor::WorkerPid() {
  std::lock_guard lock(mu_);
  return pid_;
}

void Supervisor::SetLossPercent(int percent) {
  percent = std::clamp(percent, 0, 100);
  std::lock_guard lock(mu_);
  loss_pct_ = percent;
  if (running_) loss_hint_ = percent;
  run_cv_.notify_all();
}

Result<void> Supervisor::Start(std::string_view profile) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail(ErrClosed());
    if (failed_) return Fail(ErrFailedAfterRestarts());
    if (running_) return {};
    if (done_ && !*done_) {
      // An earlier supervision is still ending.
      run_cv_.wait(lock, [&] { return *done_; });
      continue;
    }
    break;
  }
  lock.unlock();
  const auto supported = opts_.supported ? opts_.supported() : Supported();
  if (!supported) {
    Publish(State{.change = {.state = "unsupported", .reason = "unsupported_os"}});
    return Fail(supported.error());
  }
  if (auto p = audio::LookupProfile(profile); !p) {
    Publish(State{.change = {.state = "unsupported", .reason = "unsupported_profile"}});
    return Fail(p.error());
  }
  std::jthread old;
  lock.lock();
  if (closed_) return Fail(ErrClosed());
  if (running_) return {};
  profile_ = std::string(profile);
  running_ = true;
  loss_hint_.reset();
  done_ = std::make_shared<bool>(false);
  old = std::move(task_);
  task_ = std::jthread([this](std::stop_token st) { Supervise(st); });
  lock.unlock();
  return {};
}

void Supervisor::Stop() {
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    task = std::move(task_);
  }
  if (task.joinable()) {
    task.request_stop();
    {
      std::lock_guard lock(mu_);
      run_cv_.notify_all();
    }
    task.join();
  }
}

void Supervisor::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  Stop();
  frames_.Close();
}

void Supervisor::Supervise(std::stop_token st) {
  for (;;) {
    std::uint32_t gen = 0;
    {
      std::lock_guard lock(mu_);
      gen = ++gen_;
    }
    const std::string reason = RunOnce(gen, st);
    if (st.stop_requested()) break;
    std::unique_lock lock(mu_);
    ++restarts_;
    if (restarts_ > kMaxRestarts) {
      failed_ = true;
      running_ = false;
      lock.unlock();
      Log(Sprintf("[AUDIO] worker %d ended (%s); restart cap reached, failed", gen, reason));
      Publish(State{.change = {.state = "failed", .reason = "worker"},
                    .worker = gen,
                    .restarts = kMaxRestarts});
      break;
    }
    const int restarts = restarts_;
    lock.unlock();
    Log(Sprintf("[AUDIO] worker %d ended (%s); restart %d/%d", gen, reason, restarts,
                kMaxRestarts));
    Publish(State{
        .change = {.state = "reopening", .reason = reason == "hung source" ? "hung" : "worker"},
        .worker = gen,
        .restarts = restarts});
    lock.lock();
    if (WaitFor(clock_, lock, run_cv_, st, timing_.restart_delay,
                [&] { return st.stop_requested(); })) {
      break;
    }
  }
  std::lock_guard lock(mu_);
  if (done_) *done_ = true;
  run_cv_.notify_all();
}

std::string Supervisor::RunOnce(std::uint32_t gen, std::stop_token st) {
  auto launched = opts_.launch ? opts_.launch()
                               : LaunchWorker(opts_.exe.empty() ? "/proc/self/exe" : opts_.exe,
                                              HandleArgs(3, 4));
  if (!launched) {
    Log(Sprintf("[AUDIO] worker launch: %v", launched.error()));
    return "launch";
  }
  Run run;
  run.w = std::move(*launched);
  const pid_t spawned = run.w.process->Pid();
  run.Start();
  const std::string reason = Stream(run, gen, st);
  // Clean-up on every way out.
  run.Quit();
  {
    std::lock_guard lock(mu_);
    pid_ = 0;
  }
  (void)run.w.process->Kill();
  run.w.to_worker.reset();
  {
    std::unique_lock lock(run.mu);
    if (run.cv.wait_for(lock, 5s, [&] { return run.exit_status.has_value(); })) {
      Log(Sprintf("[AUDIO] worker %d pid %d exit code %d", gen, spawned, *run.exit_status));
    } else {
      Log(Sprintf("[AUDIO] worker %d pid %d did not exit after kill", gen, spawned));
    }
  }
  run.reader.join();
  run.waiter.join();
  return reason;
}

std::string Supervisor::Stream(Run& run, std::uint32_t gen, std::stop_token st) {
  std::array<std::uint8_t, 32> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return "nonce";
  const int out = run.w.to_worker.get();
  if (!WriteMsg(out, kChallenge,
                std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()))) {
    return "handshake write";
  }
  // Wakes the run's waits on a stop as well.
  std::stop_callback on_stop(st, [&run] {
    std::lock_guard lock(run.mu);
    run.wake = true;
    run.cv.notify_all();
  });
  std::optional<Message> first;
  {
    std::unique_lock lock(run.mu);
    WaitFor(clock_, lock, run.cv, {}, timing_.handshake,
            [&] { return !run.inbox.empty() || run.inbox_ended || st.stop_requested(); });
    if (st.stop_requested()) return "stopped";
    if (!run.inbox.empty()) {
      first = std::move(run.inbox.front());
      run.inbox.pop_front();
    } else if (!run.inbox_ended) {
      return "handshake timeout";
    }
  }
  if (!first || first->type != kHello) return "handshake: no hello";
  auto hello = ParseHello(first->payload);
  if (!hello) return "handshake: " + hello.error().Text();
  if (hello->version != 1) return Sprintf("handshake: version %d", hello->version);
  if (CRYPTO_memcmp(hello->nonce.data(), nonce.data(), nonce.size()) != 0) {
    return "handshake: wrong nonce";
  }
  if (hello->parent_pid != static_cast<std::uint32_t>(::getpid())) {
    return Sprintf("handshake: parent pid %d", hello->parent_pid);
  }
  const pid_t spawned = run.w.process->Pid();
  if (hello->worker_pid != static_cast<std::uint32_t>(spawned)) {
    return Sprintf("handshake: worker pid %d, spawned %d", hello->worker_pid, spawned);
  }
  if (!WriteMsg(out, kWelcome, "")) return "welcome write";
  std::string profile;
  int loss = 0;
  {
    std::lock_guard lock(mu_);
    pid_ = spawned;
    profile = profile_;
    loss = loss_pct_;
  }
  json::Value req = json::Value::object();
  req["profile"] = profile;
  json::PutIfNotZero(req, "loss_pct", loss);
  if (!WriteMsg(out, kStart, json::Write(req))) return "start write";
  Log(Sprintf("[AUDIO] worker %d pid %d started profile=%s", gen, spawned, profile));

  auto last_pong = clock_.Monotonic();
  auto last_frame = last_pong;
  bool frames_expected = true;
  bool frame_seen = false;
  std::int64_t offset = 0;
  std::uint64_t pings = 0;
  auto next_tick = clock_.Monotonic() + timing_.ping;
  for (;;) {
    std::optional<Message> msg;
    bool ended = false;
    std::optional<int> hint;
    {
      // Loss hints are posted under the supervisor's lock; read them first.
      std::lock_guard lock(mu_);
      hint = std::exchange(loss_hint_, std::nullopt);
    }
    if (hint) {
      const char b = static_cast<char>(*hint);
      if (!WriteMsg(out, kLoss, std::string_view(&b, 1))) return "write";
      continue;
    }
    {
      std::unique_lock lock(run.mu);
      const auto now = clock_.Monotonic();
      const auto wait = next_tick > now ? next_tick - now : 0ns;
      WaitFor(clock_, lock, run.cv, {}, wait, [&] {
        return !run.inbox.empty() || run.inbox_ended || run.exit_status || st.stop_requested() ||
               run.wake;
      });
      run.wake = false;
      if (st.stop_requested()) {
        lock.unlock();
        (void)WriteMsg(out, kStop, "");
        lock.lock();
        WaitFor(clock_, lock, run.cv, {}, timing_.shutdown_grace,
                [&] { return run.exit_status.has_value(); });
        return "stopped";
      }
      if (!run.inbox.empty()) {
        msg = std::move(run.inbox.front());
        run.inbox.pop_front();
        run.cv.notify_all();
      } else if (run.inbox_ended || run.exit_status) {
        ended = true;
      }
    }
    if (ended) return "exited";
    if (!msg) {
      // A ping tick.
      const auto now = clock_.Monotonic();
      if (now < next_tick) continue;
      next_tick = now + timing_.ping;
      if (now - last_pong > timing_.heartbeat) return "heartbeat timeout";
      if (frames_expected && now - last_frame > timing_.heartbeat) return "no frames";
      std::string p;
      ++pings;
      for (int i = 0; i < 8; ++i) p.push_back(static_cast<char>(pings >> (8 * i) & 0xFF));
      if (!WriteMsg(out, kPing, p)) return "write";
      continue;
    }
    switch (msg->type) {
      case kPong: {
        if (msg->payload.size() < 8) return "bad pong";
        last_pong = clock_.Monotonic();
        auto parsed = json::Parse(std::string_view(msg->payload).substr(8), kMaxPayload);
        if (parsed && parsed->is_object()) {
          json::ObjectReader r(*parsed);
          Stats s;
          s.frames_encoded = r.U64("frames_encoded").value_or(0);
          s.frames_silent = r.U64("frames_silent").value_or(0);
          s.frames_dtx = r.U64("frames_dtx").value_or(0);
          s.samples_captured = r.U64("samples_captured").value_or(0);
          s.samples_filled = r.U64("samples_filled").value_or(0);
          s.chunks_dropped = r.U64("chunks_dropped").value_or(0);
          s.chunks_aged = r.U64("chunks_aged").value_or(0);
          s.pipe_dropped = r.U64("pipe_dropped").value_or(0);
          s.bytes_encoded = r.U64("bytes_encoded").value_or(0);
          s.encode_us_p95 = r.U32("encode_us_p95").value_or(0);
          s.reopens = r.Int("reopen_count").value_or(0);
          if (r.ok()) {
            std::lock_guard lock(mu_);
            stats_ = s;
          }
        }
        break;
      }
      case kFrame: {
        auto f = ParseFrame(msg->payload);
        if (!f) return "bad frame";
        f->generation = gen;
        const auto now = clock_.Now();
        Clock::WallTime at{std::chrono::duration_cast<Clock::WallTime::duration>(
            std::chrono::nanoseconds(f->captured_unix_nano))};
        if (at > now + 1s) at = now;
        last_frame = clock_.Monotonic();
        if (!frame_seen) offset = ContinuityOffset(*f, at);
        Deliver(std::move(*f), at, offset);
        frame_seen = true;
        break;
      }
      case kState: {
        auto parsed = json::Parse(msg->payload, kMaxPayload);
        if (!parsed || !parsed->is_object()) return "bad state";
        json::ObjectReader r(*parsed);
        StateChange c;
        c.state = r.String("state").value_or("");
        c.reason = r.String("reason").value_or("");
        c.hresult = r.U32("hresult").value_or(0);
        if (const json::Value* d = r.Raw("device"); d != nullptr) {
          json::ObjectReader dr(*d);
          c.device.mix_format = dr.String("mix_format").value_or("");
          c.device.sample_rate = dr.Int("sample_rate").value_or(0);
          c.device.channels = dr.Int("channels").value_or(0);
          if (!dr.ok()) return "bad state";
        }
        c.reopens = r.Int("reopen_count").value_or(0);
        if (!r.ok()) return "bad state";
        frames_expected = c.state != "unsupported";
        if (c.reason == "hung") {
          Log(Sprintf("[AUDIO] worker %d: capture thread hung", gen));
          return "hung source";
        }
        Log(Sprintf("[AUDIO] state %s reason=%s hresult=0x%08X reopen=%d device=%s", c.state,
                    c.reason, c.hresult, c.reopens, c.device.mix_format));
        int restarts = 0;
        {
          std::lock_guard lock(mu_);
          restarts = restarts_;
        }
        Publish(State{.change = std::move(c), .worker = gen, .restarts = restarts});
        break;
      }
      case kLog:
        Log(Sprintf("[AUDIO] worker %d: %s", gen, msg->payload));
        break;
      default:
        return Sprintf("unknown message %d", msg->type);
    }
  }
}

std::int64_t Supervisor::ContinuityOffset(const Frame& f, Clock::WallTime at) {
  std::lock_guard lock(mu_);
  return timeline_.Offset(f, at);
}

void Supervisor::Deliver(Frame f, Clock::WallTime at, std::int64_t offset) {
  {
    std::lock_guard lock(mu_);
    timeline_.Place(f, at, offset);
  }
  frames_.Push(std::move(f), at);
}

}  // namespace qv::audioworker
