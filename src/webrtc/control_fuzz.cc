// libFuzzer entry point for what a viewer can put on its channels before and
// after admission: the first byte picks the target, the rest is one message.
//   0: a "control_reliable" message, 1: a "control_fast" message (both through
//   the dispatch with every guard), 2: a text message on "pq" (the gate's
//   handshake handling), 3: raw messages on protected channels before the
//   handshake (the gate's buffering), split at 0xff bytes.
// Nothing may crash, hang or leak; a refused input only counts or closes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "channels/fake_data_channel.h"
#include "core/fake_clock.h"
#include "identity/pqsession/signer.h"
#include "services/input/recording_controller.h"
#include "webrtc/control_dispatch.h"
#include "webrtc/pq_gate.h"

namespace {

void FuzzGate(std::uint8_t which, std::string_view body) {
  static const auto signer = qv::pqsession::NewEphemeralSigner().value();
  qv::FakeClock clock;
  qv::webrtc::PQGateOptions o;
  o.cfg.session_id = "fuzz";
  o.cfg.generation = 1;
  o.cfg.signer = signer;
  o.fingerprints = []() -> qv::Result<std::pair<std::string, std::string>> {
    return std::pair{std::string(32, 'b'), std::string(32, 'h')};
  };
  o.post = [](std::function<void()> fn) { fn(); };
  auto gate = qv::webrtc::PQGate::Make(clock, std::move(o));
  if (which == 2) {
    auto pq = std::make_shared<qv::webrtc::testing::FakeDataChannel>("pq");
    gate->Route(pq, [](std::shared_ptr<qv::webrtc::DataChannel>) {});
    pq->Deliver(true, body);
  } else {
    const char* labels[] = {"control_fast", "files", "control_reliable"};
    std::shared_ptr<qv::webrtc::testing::FakeDataChannel> chans[3];
    for (int i = 0; i < 3; ++i) {
      chans[i] = std::make_shared<qv::webrtc::testing::FakeDataChannel>(labels[i]);
      gate->Route(chans[i], [](std::shared_ptr<qv::webrtc::DataChannel>) {});
    }
    std::size_t start = 0, n = 0;
    for (std::size_t i = 0; i <= body.size(); ++i) {
      if (i == body.size() || static_cast<std::uint8_t>(body[i]) == 0xff) {
        chans[n % 3]->Deliver((n & 4) != 0, body.substr(start, i - start));
        ++n;
        start = i + 1;
      }
    }
  }
  clock.Advance(std::chrono::seconds(21));
  gate->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::uint8_t which = data[0] % 4;
  if (which >= 2) {
    FuzzGate(which, body);
    return 0;
  }
  qv::webrtc::DispatchConfig cfg;
  cfg.input = std::make_shared<qv::input::RecordingController>();
  cfg.join_guard = [&] { return (size & 1) != 0; };
  cfg.media_generation = 1;
  qv::webrtc::ControlDispatch d(std::move(cfg));
  auto reliable = std::make_shared<qv::webrtc::testing::FakeDataChannel>("control_reliable");
  d.AcceptDataChannel(reliable);
  if (which == 0) {
    d.HandleReliableMessage(body);
  } else {
    d.HandleFastMessage(body);
  }
  return 0;
}
