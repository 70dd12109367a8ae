#include "session_commands.h"

#include <string>
#include <string_view>

#include "core/log.h"
#include "host_kit.h"
#include "services/commandexec/host.h"

namespace qv::e2e {
namespace {

class ConsoleChannelHost final : public webrtc::ChannelHost {
 public:
  explicit ConsoleChannelHost(std::unique_ptr<commandexec::Host> host) : host_(std::move(host)) {}

  // webrtc::ChannelHost:
  bool SetSenderForGeneration(const std::string& sender_id, std::uint64_t generation,
                              webrtc::ChannelSender send) override {
    return host_->SetSenderForGeneration(sender_id, generation, std::move(send));
  }
  void HandleMessage(const std::string& sender_id, std::uint64_t generation,
                     std::string_view bytes) override {
    host_->HandleMessageFor(sender_id, generation, bytes);
  }
  void ClearSenderFor(const std::string& sender_id) override { host_->ClearSenderFor(sender_id); }

 private:
  std::unique_ptr<commandexec::Host> host_;
};

}  // namespace

void WireCommandConsole(int argc, char** argv, webrtc::Config& cfg) {
  if (!HasFlag(argc, argv, "--commands") || !cfg.pq) return;
  commandexec::Config console;
  console.session_id = cfg.pq->session_id;
  if (const std::string cap = ArgValue(argc, argv, "--command-max-output"); !cap.empty()) {
    console.max_output_bytes = std::stoll(cap);
    console.max_retained_output_bytes = console.max_output_bytes;
  }
  auto host = commandexec::Host::New(std::move(console));
  if (!host) {
    log::Printf("Command console unavailable: %v", host.error());
    return;
  }
  (*host)->SetGeneration(cfg.pq->generation);
  cfg.command_console = std::make_shared<ConsoleChannelHost>(std::move(*host));
  cfg.command_generation = cfg.pq->generation;
}

}  // namespace qv::e2e
