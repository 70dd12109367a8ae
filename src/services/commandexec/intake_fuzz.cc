// libFuzzer entry point for what an operator can put on the "commands"
// channel: each input, split at 0xff bytes, is a series of messages to one
// console. Its runner starts nothing (every start fails), so no shell runs
// while fuzzing; intake, refusals, snapshots and event encoding all do.
// Nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "services/commandexec/host.h"

namespace {

class RefusingRunner final : public qv::commandexec::Runner {
 public:
  qv::Result<std::unique_ptr<qv::commandexec::Process>> Start(const std::string&) override {
    return qv::Fail(qv::Error::New("fuzz: no processes"));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::commandexec::Config cfg;
  cfg.session_id = "sess-1";
  cfg.max_jobs = 4;
  cfg.new_runner = [] { return std::make_unique<RefusingRunner>(); };
  auto host = qv::commandexec::Host::New(std::move(cfg)).value();
  host->SetGeneration(1);
  std::size_t sent = 0;
  host->SetSenderForGeneration("fuzz", 1, [&sent](std::string_view b) {
    sent += b.size();
    return true;
  });
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const std::size_t cut = in.find('\xff');
    host->HandleMessageFor("fuzz", 1, in.substr(0, cut));
    if (cut == std::string_view::npos) break;
    in.remove_prefix(cut + 1);
  }
  host.reset();  // closes and waits for the job tasks
  return 0;
}
