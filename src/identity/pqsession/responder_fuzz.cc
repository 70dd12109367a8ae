// libFuzzer entry point for the host's responder: the handshake messages a
// browser (or anyone on the signaling path) sends it. The first byte picks
// the case, the rest is the message:
//   0  "pq_init" to a new responder
//   1  "pq_fin" to a responder that answered a genuine "pq_init"
//   2  a late "pq_init" to the responder of a live session
//   3  a late "pq_fin" to the responder of a live session
// A refusal carries one of the nine codes and fails a handshake in progress;
// a "pq_fin" made of fuzz bytes never finishes one (the transcript holds a
// fresh host nonce); a late message is refused as out of order and the live
// session still seals and opens both ways.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "identity/pqsession/error_codes_testing.h"
#include "identity/pqsession/handshake.h"
#include "identity/pqsession/initiator_test_util.h"
#include "identity/pqsession/record_testing.h"

namespace qv::pqsession::fuzz {

inline constexpr std::string_view kChannel = "files";

// One finished handshake, kept for the whole run, and both ends of its
// channel.
struct Live {
  Live() {
    cfg.mode = "relay";
    cfg.session_id = "fuzz";
    cfg.operator_key = op.public_key();
    cfg.channels = {std::string(kChannel)};
    init = browser.Init();
    responder = NewHostResponder(Context::Background(), signer, cfg).value();
    browser.Accept(responder->Init(init).value(), cfg, op.spki());
    session = responder->Fin(browser.Fin(op)).value();
    host_sealer = session->Sealer(kChannel).value();
    host_opener = session->Opener(kChannel, true).value();
    browser_sealer =
        RecordTestPeer::MakeSealer(browser.keys, Direction::kBrowserToHost, std::string(kChannel))
            .value();
    browser_opener = RecordTestPeer::MakeOpener(browser.keys, Direction::kHostToBrowser,
                                                std::string(kChannel), true, RealClock())
                         .value();
  }

  // Both directions still carry a record.
  bool Works() {
    auto up = browser_sealer->Seal(kRecordText, "up");
    auto down = host_sealer->Seal(kRecordBinary, "down");
    if (!up || !down) return false;
    auto got_up = host_opener->Open(*up);
    auto got_down = browser_opener->Open(*down);
    return got_up && got_up->payload == "up" && got_down && got_down->payload == "down";
  }

  testing::OperatorPair op;
  std::shared_ptr<HostSigner> signer = NewEphemeralSigner().value();
  ResponderConfig cfg;
  testing::Browser browser;
  std::string init;
  std::unique_ptr<Responder> responder;
  std::shared_ptr<Session> session;
  std::shared_ptr<Sealer> host_sealer;
  std::unique_ptr<Opener> host_opener;
  std::unique_ptr<Sealer> browser_sealer;
  std::unique_ptr<Opener> browser_opener;
};

inline Live& TheLive() {
  static Live* live = new Live();  // lives as long as the process
  return *live;
}

inline void CheckRefusal(const Error& err) {
  if (!testing::ErrorCodes().contains(ErrorCode(err))) std::abort();
}

inline int FuzzResponder(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
  Live& live = TheLive();
  switch (data[0] % 4) {
    case 0:
    case 1: {
      auto r = NewHostResponder(Context::Background(), live.signer, live.cfg).value();
      if (data[0] % 4 == 0) {
        auto resp = r->Init(raw);
        if (!resp) {
          CheckRefusal(resp.error());
          if (r->state() != Responder::State::kFailed) std::abort();
          return 0;
        }
      } else if (!r->Init(live.init)) {
        std::abort();
      }
      auto fin = r->Fin(raw);
      if (fin) std::abort();
      CheckRefusal(fin.error());
      if (r->state() != Responder::State::kFailed) std::abort();
      return 0;
    }
    default: {
      std::optional<Error> late;
      if (data[0] % 4 == 2) {
        auto r = live.responder->Init(raw);
        if (r) std::abort();
        late = r.error();
      } else {
        auto r = live.responder->Fin(raw);
        if (r) std::abort();
        late = r.error();
      }
      if (!Is(*late, ErrOutOfOrder())) std::abort();
      CheckRefusal(*late);
      if (live.responder->state() != Responder::State::kDone || !live.Works()) std::abort();
      return 0;
    }
  }
}

}  // namespace qv::pqsession::fuzz

#ifndef QV_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::pqsession::fuzz::FuzzResponder(data, size);
}
#endif
