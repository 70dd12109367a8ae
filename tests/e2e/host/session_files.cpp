#include "session_files.h"

#include <string>
#include <string_view>

#include "core/log.h"
#include "services/filetransfer/host.h"

namespace qv::e2e {

namespace {

std::string Arg(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return "";
}

// Logs the window's events, so a test can follow them in the host's output.
class LogController final : public filetransfer::Controller {
 public:
  void OnFileEvent(const filetransfer::Event& e) override {
    if (e.state == "progress") return;
    log::Printf("[E2E] file event direction=%s name=%q state=%s bytes=%d total=%d error=%s",
                e.direction, e.name, e.state, e.bytes, e.total, e.error);
  }
};

}  // namespace

std::shared_ptr<filetransfer::Host> AttachFiles(int argc, char** argv, webrtc::Config& cfg) {
  const std::string root = Arg(argc, argv, "--files");
  if (root.empty()) return nullptr;
  filetransfer::Config fc;
  fc.session_id = cfg.pq ? cfg.pq->session_id : std::string("e2e");
  fc.destination_root = root;
  fc.controller = std::make_shared<LogController>();
  auto host = filetransfer::Host::New(std::move(fc));
  if (!host) {
    log::Printf("File transfer unavailable: %v", host.error());
    return nullptr;
  }
  const std::uint64_t generation = cfg.pq ? cfg.pq->generation : 1;
  (*host)->SetGeneration(generation);
  cfg.file_transfer = *host;
  cfg.file_transfer_generation = generation;
  return *host;
}

void CloseFiles(const std::shared_ptr<filetransfer::Host>& host) {
  if (host) host->Close();
}

}  // namespace qv::e2e
