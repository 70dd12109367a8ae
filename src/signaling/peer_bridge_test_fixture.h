// A recording fake peer and factory, and the client under test with an
// approved session whose operator key is pinned: what the bridge's and the
// capture-source tests drive offers, answers and candidates through.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/codec.h"
#include "core/json.h"
#include "identity/pqsession/initiator_test_util.h"
#include "signaling/client_test_fixture.h"
#include "signaling/operator_offer.h"
#include "webrtc/diagnostics/ice_outcome.h"

namespace qv::signaling::testing_fixture {

// One event log for the factory and every peer it made, in the order the
// client caused them ("create:1", "offer:1", "add:1:<candidate>", "close:1").
class PeerEvents {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool Await(const std::string& e, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound,
                        [&] { return std::ranges::find(events_, e) != events_.end(); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A latch a test opens once.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class FakePeer final : public Peer {
 public:
  FakePeer(PeerConfig cfg, PeerEvents& events) : cfg(std::move(cfg)), events_(events) {}

  Result<std::string> HandleOffer(const std::string& offer) override {
    threads.push_back(std::this_thread::get_id());
    events_.Add(Sprintf("offer:%d", cfg.attempt_id));
    if (entered) entered->Open();
    if (release) {
      EXPECT_TRUE(release->Wait());
    }
    offer_applied = true;
    (void)offer;
    return offer_answer;
  }
  Result<void> HandleAnswer(const std::string& answer) override {
    threads.push_back(std::this_thread::get_id());
    events_.Add(Sprintf("answer:%d:%s", cfg.attempt_id, answer));
    return {};
  }
  Result<std::string> GetPendingLocalOffer() override { return pending_offer; }
  Result<void> AddICECandidate(const std::string& candidate) override {
    events_.Add(Sprintf("add:%d:%s%s", cfg.attempt_id, Address(candidate),
                        offer_applied ? "" : ":before_offer_applied"));
    if (add_fails) return Fail(Error::New("ice: candidate refused"));
    return {};
  }
  std::optional<webrtc::diagnostics::RemoteCandidateDiagnostic> DescribeRemoteCandidate(
      const std::string& candidate) override {
    auto d = Parse(candidate);
    if (!d) return d;
    d->generation = cfg.media_generation;
    d->attempt_id = cfg.attempt_id;
    return d;
  }
  void TriggerIceRestart(const std::string&) override {}
  void Close() override { events_.Add(Sprintf("close:%d", cfg.attempt_id)); }
  bool NotifyCaptureSourceRetarget(const std::string& state) override {
    events_.Add(Sprintf("retarget:%d:%s", cfg.attempt_id, state));
    return true;
  }
  bool SetPathPolicy(const webrtc::icepolicy::PathPolicy& p) override {
    events_.Add(Sprintf("path_policy:%d:v%d", cfg.attempt_id, p.version));
    return true;
  }

  static std::optional<webrtc::diagnostics::RemoteCandidateDiagnostic> Parse(
      const std::string& candidate) {
    auto v = json::Parse(candidate);
    if (!v || !v->is_object() || !v->contains("candidate")) return std::nullopt;
    return webrtc::diagnostics::ParseRemoteCandidateDiagnostic(
        (*v)["candidate"].get<std::string>());
  }
  static std::string Address(const std::string& candidate) {
    auto d = Parse(candidate);
    return d ? d->address : "?";
  }

  PeerConfig cfg;
  Result<std::string> offer_answer = std::string(R"({"type":"answer","sdp":"v=0"})");
  Result<std::string> pending_offer = std::string();
  bool add_fails = false;
  std::shared_ptr<Gate> entered;  // opened when HandleOffer starts
  std::shared_ptr<Gate> release;  // HandleOffer waits for it
  std::vector<std::thread::id> threads;
  std::atomic<bool> offer_applied{false};

 private:
  PeerEvents& events_;
};

// A candidate's wire text for the address 192.0.2.<n>.
inline std::string Candidate(int n) {
  return Sprintf(R"({"candidate":"candidate:1 1 udp 2122260223 192.0.2.%d 5000 typ host",)"
                 R"("sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"u"})",
                 n);
}

// A session description as JSON text with one SHA-256 fingerprint of 32
// bytes of `fill`.
inline std::string Description(const std::string& type, unsigned char fill) {
  std::string fp;
  for (int i = 0; i < 32; ++i) fp += Sprintf("%s%02X", i ? ":" : "", fill);
  json::Value v = json::Value::object();
  v["type"] = type;
  v["sdp"] = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=fingerprint:sha-256 " + fp +
             "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n" +
             "a=fingerprint:sha-256 " + fp + "\r\n";
  return json::Write(v);
}

class PeerBridgeTest : public ClientTest {
 protected:
  PeerBridgeTest() {
    client_.reset();
    peer_factory_ = [this](PeerConfig cfg) -> Result<std::shared_ptr<Peer>> {
      factory_threads_.push_back(std::this_thread::get_id());
      events_.Add(Sprintf("create:%d", cfg.attempt_id));
      if (factory_entered_) factory_entered_->Open();
      if (factory_release_) {
        EXPECT_TRUE(factory_release_->Wait());
      }
      if (factory_error_) return Fail(*factory_error_);
      auto peer = std::make_shared<FakePeer>(std::move(cfg), events_);
      if (script_) script_(*peer);
      std::lock_guard lock(peers_mu_);
      peers_.push_back(peer);
      return std::shared_ptr<Peer>(peer);
    };
    start_usable_ = [this] { return start_usable_answer_; };
    first_frame_ = [this]() -> Result<void> { return first_frame_answer_; };
    NewClient();
    link_ = Connected();
    ClientTestAccess::Approve(*client_, "s1", "proof-1", 4);
    ClientTestAccess::PinKey(*client_, operator_.public_key());
    ClientTestAccess::SetPermissions(*client_, {"view", "control"});
  }
  ~PeerBridgeTest() override { client_.reset(); }

  std::string Frame(const std::string& type, const std::string& payload) {
    return EncodeMessage(Message{type, payload});
  }
  // A signed offer for the session and generation.
  SDPPayload SignedOffer(std::uint64_t generation = 4, const std::string& session = "s1",
                         unsigned char fill = 0xAB) {
    SDPPayload p;
    p.session_id = session;
    p.generation = generation;
    p.sdp = Description("offer", fill);
    auto fp = OfferFingerprint(p.sdp);
    EXPECT_TRUE(fp.has_value());
    p.key_sig = Base64UrlEncode(
        operator_.Sign(OperatorOfferTranscript(session, generation, fp.value_or(""))));
    return p;
  }
  void DeliverOffer(const SDPPayload& p) { link_->DeliverText(Frame("offer", EncodePayload(p))); }
  void DeliverCandidate(int n, std::uint64_t generation = 4) {
    link_->DeliverText(
        Frame("ice_candidate", EncodePayload(ICECandidatePayload{"s1", Candidate(n), generation})));
  }
  // Waits until `n` frames of `type` were written; they are returned.
  std::vector<std::string> AwaitFrames(const std::string& type, std::size_t n) {
    for (;;) {
      auto written = link_->Written();
      std::vector<std::string> of;
      for (const auto& f : written) {
        if (TypeOf(f) == type) of.push_back(f);
      }
      if (of.size() >= n) return of;
      if (!link_->AwaitWritten(written.size() + 1)) return of;
    }
  }
  std::vector<std::string> FramesOf(const std::string& type) {
    std::vector<std::string> of;
    for (const auto& f : link_->Written()) {
      if (TypeOf(f) == type) of.push_back(f);
    }
    return of;
  }
  static json::Value PayloadOf(const std::string& frame) {
    auto v = json::Parse(frame);
    return v ? (*v)["payload"] : json::Value();
  }
  std::shared_ptr<FakePeer> PeerAt(std::size_t i) {
    std::lock_guard lock(peers_mu_);
    return i < peers_.size() ? peers_[i] : nullptr;
  }
  std::size_t Peers() {
    std::lock_guard lock(peers_mu_);
    return peers_.size();
  }
  // Runs everything delivered so far on the read thread, then everything it
  // queued for offers, answers and recovery.
  void Settle() {
    Sync(*link_, 2);
    ASSERT_TRUE(ClientTestAccess::DrainMedia(*client_));
  }

  qv::pqsession::testing::OperatorPair operator_;
  PeerEvents events_;
  std::shared_ptr<FakeLink> link_;
  std::mutex peers_mu_;
  std::vector<std::shared_ptr<FakePeer>> peers_;
  std::function<void(FakePeer&)> script_;
  std::optional<Error> factory_error_;
  std::shared_ptr<Gate> factory_entered_;
  std::shared_ptr<Gate> factory_release_;
  std::vector<std::thread::id> factory_threads_;
  bool start_usable_answer_ = false;
  Result<void> first_frame_answer_;
};

}  // namespace qv::signaling::testing_fixture
