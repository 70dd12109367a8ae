// Process entry of the host agent. It starts the diagnostic log with the
// process's role, announces which build is running and, for now, ends there;
// the window and the controller are started from here as they land.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "foundation/buildinfo/buildinfo.h"
#include "foundation/diaglog/logger.h"
#include "video/factory/encoder_child.h"

namespace {

// An encoder child is started with exactly one argument naming its role.
std::string ChildRole(std::span<char* const> args) {
  if (args.size() != 1) return "";
  const std::string_view arg = args[0];
  if (arg == "--quorvane-h264-encoder-child") return "h264";
  if (arg == "--quorvane-h264-software-child") return "h264-software";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char* const> args(argv + 1, static_cast<std::size_t>(argc - 1));

  qv::diaglog::Options options;
  options.role = ChildRole(args);
  options.disable_stdout = !options.role.empty();
  // A log that cannot open its files still keeps its ring and says so itself.
  qv::diaglog::InitResult log = qv::diaglog::Init(options);

  // There is no encoder child on this platform: a process started as one
  // ends here, before it logs anything.
  const std::vector<std::string> arg_texts(args.begin(), args.end());
  qv::video::RunHardwareEncoderChildIfRequested(arg_texts);

  const qv::buildinfo::Version version = qv::buildinfo::Current();
  qv::log::Printf("[BUILD] version=%s commit=unknown built=%s", version.version,
                  version.build_time_utc);

  (void)log.logger->Close();
  return 0;
}
