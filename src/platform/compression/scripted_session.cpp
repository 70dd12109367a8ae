#include "platform/compression/scripted_session.h"

namespace qv::platform {

void SessionScript::QueueSubmitStatus(int status) {
  std::lock_guard lock(mu_);
  submit_status_.push_back(status);
}
void SessionScript::QueueOutput(EngineOutput output) {
  std::lock_guard lock(mu_);
  outputs_.push_back(std::move(output));
}
void SessionScript::QueueOpenStatus(int status) {
  std::lock_guard lock(mu_);
  open_status_.push_back(status);
}
void SessionScript::SetBitrateStatus(int status) {
  std::lock_guard lock(mu_);
  bitrate_status_ = status;
}
void SessionScript::SetRestartInPlace(bool in_place) {
  std::lock_guard lock(mu_);
  restart_in_place_ = in_place;
}
int SessionScript::Restarts() const {
  std::lock_guard lock(mu_);
  return restarts_;
}
void SessionScript::SetCodec(SessionCodec codec) {
  std::lock_guard lock(mu_);
  codec_ = codec;
}
std::vector<SessionScript::Submission> SessionScript::Submissions() const {
  std::lock_guard lock(mu_);
  return submissions_;
}
std::vector<EngineParams> SessionScript::Opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}
int SessionScript::RecordOpen(const EngineParams& params) {
  std::lock_guard lock(mu_);
  opens_.push_back(params);
  if (open_status_.empty()) return kSessionOK;
  int status = open_status_.front();
  open_status_.pop_front();
  return status;
}
std::vector<int> SessionScript::Bitrates() const {
  std::lock_guard lock(mu_);
  return bitrates_;
}

std::vector<std::uint8_t> SessionScript::DefaultSet(SessionCodec codec, std::size_t index) {
  if (codec == SessionCodec::kH264) {
    return index == 0 ? std::vector<std::uint8_t>{0x67, 0x42, 0xc0, 0x1f}
                      : std::vector<std::uint8_t>{0x68, 0xce, 0x3c, 0x80};
  }
  static constexpr std::uint8_t kTypes[] = {32, 33, 34};
  return {static_cast<std::uint8_t>(kTypes[index % 3] << 1), 0x01, 0xaa};
}

EngineSample SessionScript::MakeSample(SessionCodec codec, bool keyframe,
                                       std::vector<std::vector<std::uint8_t>> nal_units) {
  EngineSample s;
  s.sync = keyframe ? EngineSample::Sync::kNoNotSyncKey : EngineSample::Sync::kNotSync;
  for (const auto& nal : nal_units) {
    const auto n = static_cast<std::uint32_t>(nal.size());
    s.nal_units.push_back(static_cast<std::uint8_t>(n >> 24));
    s.nal_units.push_back(static_cast<std::uint8_t>(n >> 16));
    s.nal_units.push_back(static_cast<std::uint8_t>(n >> 8));
    s.nal_units.push_back(static_cast<std::uint8_t>(n));
    s.nal_units.insert(s.nal_units.end(), nal.begin(), nal.end());
  }
  const std::size_t sets = codec == SessionCodec::kH264 ? 2 : 3;
  for (std::size_t i = 0; i < sets; ++i) s.parameter_sets.emplace_back(DefaultSet(codec, i));
  return s;
}

class ScriptedEngine final : public SessionEngine {
 public:
  ScriptedEngine(std::shared_ptr<SessionScript> script) : script_(std::move(script)) {}

  int Encode(const I420View& frame, std::int64_t pts, bool force_keyframe,
             EngineOutput* out) override {
    std::lock_guard lock(script_->mu_);
    script_->submissions_.push_back(
        {pts, force_keyframe, frame.y != nullptr ? frame.y[0] : std::uint8_t{0}});
    if (!script_->submit_status_.empty()) {
      int status = script_->submit_status_.front();
      script_->submit_status_.pop_front();
      if (status != kSessionOK) return status;
    }
    if (!script_->outputs_.empty()) {
      *out = std::move(script_->outputs_.front());
      script_->outputs_.pop_front();
      return kSessionOK;
    }
    const SessionCodec codec = script_->codec_;
    std::uint8_t slice = codec == SessionCodec::kH264 ? (force_keyframe ? 0x65 : 0x41)
                                                      : (force_keyframe ? 19 << 1 : 1 << 1);
    *out = {};
    out->sample = SessionScript::MakeSample(codec, force_keyframe, {{slice, 0x88, 0x80}});
    return kSessionOK;
  }

  int SetBitrate(int bits_per_second) override {
    std::lock_guard lock(script_->mu_);
    script_->bitrates_.push_back(bits_per_second);
    return script_->bitrate_status_;
  }
  bool Restart() override {
    std::lock_guard lock(script_->mu_);
    if (!script_->restart_in_place_) return false;
    ++script_->restarts_;
    return true;
  }
  std::string ProfileName() const override { return "Scripted_Profile"; }
  int UsingHardware() const override { return 1; }
  std::string EncoderID() const override { return "scripted"; }

 private:
  std::shared_ptr<SessionScript> script_;
};

EngineFactory ScriptedEngineFactory(std::shared_ptr<SessionScript> script) {
  return
      [script](const EngineParams& params) -> std::expected<std::unique_ptr<SessionEngine>, int> {
        if (int status = script->RecordOpen(params); status != kSessionOK) {
          return std::unexpected(status);
        }
        return std::make_unique<ScriptedEngine>(script);
      };
}

}  // namespace qv::platform
