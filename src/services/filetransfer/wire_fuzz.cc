// libFuzzer entry point for what a viewer can put on the "files" channel.
// The first byte picks the target, the rest is one message:
//   0: the message reader, and the writer on what it read (the same message
//      must read back);
//   1: the host's dispatch with the lock gate holding (browse requests and
//      upload requests are refused before any file is touched);
//   2: the host's dispatch without the gate, browse requests left out (they
//      would read the fuzzing machine's folders), so uploads and downloads
//      run in a temporary folder.
// Nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/fake_clock.h"
#include "core/log.h"
#include "services/filetransfer/host.h"
#include "services/filetransfer/wire.h"

namespace {

struct FuzzHost {
  explicit FuzzHost(bool gated) {
    char tmpl[] = "/tmp/qv-files-fuzz-XXXXXX";
    root = ::mkdtemp(tmpl);
    qv::filetransfer::Config c;
    c.session_id = "fuzz";
    c.destination_root = root;
    c.clock = &clock;
    c.spool_dir = root;
    c.upload_reserve_bytes = -1;
    c.max_file_bytes = 1 << 20;
    if (gated) c.blocked = [] { return true; };
    host = qv::filetransfer::Host::New(c).value();
    host->SetSenderFor("fuzz", [](std::string_view) { return true; });
  }
  ~FuzzHost() {
    host->Close();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  qv::FakeClock clock;
  std::string root;
  std::shared_ptr<qv::filetransfer::Host> host;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static auto quiet = qv::log::SetOutput([](std::string_view) {});
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto m = qv::filetransfer::ParseMessage(body);
      if (m) {
        const std::string again = qv::filetransfer::EncodeMessage(*m);
        auto back = qv::filetransfer::ParseMessage(again);
        if (again.size() <= qv::filetransfer::kMaxMessageBytes &&
            (!back || qv::filetransfer::EncodeMessage(*back) != again)) {
          __builtin_trap();
        }
      }
      break;
    }
    case 1: {
      static FuzzHost gated(true);
      gated.host->HandleMessageUnbound(body);
      break;
    }
    case 2: {
      static FuzzHost open(false);
      auto m = qv::filetransfer::ParseMessage(body);
      if (m && m->type.starts_with("fs_")) break;
      open.host->HandleMessageUnbound(body);
      break;
    }
  }
  return 0;
}
