// Shared by the package's tests: a transport pair over the in-memory
// datagram pair, with recorders for what each side's callbacks saw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/clock.h"
#include "rtc/dtls/transport.h"
#include "rtc/transport/memory_pair.h"

namespace qv::rtc::dtls::testing {

// What one transport's callbacks reported, with bounded waits on it.
class Recorder {
 public:
  void OnState(State s) {
    std::lock_guard lock(mu_);
    states_.push_back(s);
    cv_.notify_all();
  }
  void OnData(std::span<const uint8_t> d) {
    std::lock_guard lock(mu_);
    data_.emplace_back(d.begin(), d.end());
    cv_.notify_all();
  }
  void OnHello(std::span<const uint8_t> h) {
    std::lock_guard lock(mu_);
    hellos_.emplace_back(h.begin(), h.end());
    cv_.notify_all();
  }
  bool WaitState(State s, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] {
      for (State got : states_) {
        if (got == s) return true;
      }
      return false;
    });
  }
  bool WaitData(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return data_.size() >= n; });
  }
  std::vector<State> States() {
    std::lock_guard lock(mu_);
    return states_;
  }
  std::vector<std::vector<uint8_t>> Data() {
    std::lock_guard lock(mu_);
    return data_;
  }
  std::vector<std::vector<uint8_t>> Hellos() {
    std::lock_guard lock(mu_);
    return hellos_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<State> states_;
  std::vector<std::vector<uint8_t>> data_;
  std::vector<std::vector<uint8_t>> hellos_;
};

// A client and a server transport joined by a memory pair; each pins the
// other's certificate unless a tweak says otherwise. Neither is started.
class TransportPair {
 public:
  using Tweak = std::function<void(TransportConfig&)>;

  explicit TransportPair(Clock& clock, const Tweak& client_tweak = {},
                         const Tweak& server_tweak = {}) {
    auto [a, b] = MakeMemoryPair();
    client_end = std::move(a);
    server_end = std::move(b);
    client_cert = *Certificate::Generate();
    server_cert = *Certificate::Generate();
    client = Make(clock, Role::kClient, client_cert, server_cert, client_end.get(), client_rec,
                  client_tweak);
    server = Make(clock, Role::kServer, server_cert, client_cert, server_end.get(), server_rec,
                  server_tweak);
    if (!client || !server) return;
    Transport* c = client.get();
    Transport* s = server.get();
    client_end->SetReceiver([c](std::span<const uint8_t> p) { c->HandlePacket(p); });
    server_end->SetReceiver([s](std::span<const uint8_t> p) { s->HandlePacket(p); });
  }

  ~TransportPair() {
    // The delivery threads end first, so no datagram reaches a transport that
    // is going away.
    client_end->Close();
    server_end->Close();
    client.reset();
    server.reset();
  }

  bool StartBoth() {
    return server && client && server->Start().has_value() && client->Start().has_value();
  }
  bool WaitConnected() {
    return client_rec.WaitState(State::kConnected) && server_rec.WaitState(State::kConnected);
  }

  std::unique_ptr<MemoryEndpoint> client_end, server_end;
  std::shared_ptr<Certificate> client_cert, server_cert;
  Recorder client_rec, server_rec;
  std::unique_ptr<Transport> client, server;
  std::optional<Error> create_error;

 private:
  std::unique_ptr<Transport> Make(Clock& clock, Role role, std::shared_ptr<Certificate> mine,
                                  const std::shared_ptr<Certificate>& theirs,
                                  DatagramTransport* lower, Recorder& rec, const Tweak& tweak) {
    TransportConfig config;
    config.certificate = std::move(mine);
    config.role = role;
    config.remote_fingerprint.value = theirs->Fingerprint();
    config.lower = lower;
    config.on_state = [&rec](State s) { rec.OnState(s); };
    config.client_hello_hook = [&rec](std::span<const uint8_t> h) { rec.OnHello(h); };
    if (tweak) tweak(config);
    auto t = Transport::Create(std::move(config), clock);
    if (!t) {
      create_error = t.error();
      return nullptr;
    }
    Recorder* r = &rec;
    (*t)->SetReceiver([r](std::span<const uint8_t> d) { r->OnData(d); });
    return std::move(*t);
  }
};

}  // namespace qv::rtc::dtls::testing
