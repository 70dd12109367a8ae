// Process entry of the host agent. It refuses the installer's command-line
// modes before anything starts, starts the diagnostic log with the
// process's role, announces which build is running, ends an encoder-child
// start, and runs the window over the host controller until the application
// quits (closing the window, SIGINT or SIGTERM). Without a display it says so
// and ends with status 1.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"
#include "desktop/product.h"
#include "foundation/buildinfo/buildinfo.h"
#include "foundation/diaglog/logger.h"
#include "hostui/desktopinstall/modes.h"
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
  const std::vector<std::string> arg_texts(args.begin(), args.end());
  // Installer modes end the process before anything starts: no log files,
  // no threads, and the refusal reaches the real standard error.
  if (const auto installer = qv::desktopinstall::Dispatch(arg_texts); installer.handled) {
    return installer.status;
  }

  qv::diaglog::Options options;
  options.role = ChildRole(args);
  options.disable_stdout = !options.role.empty();
  // A log that cannot open its files still keeps its ring and says so itself.
  qv::diaglog::InitResult log = qv::diaglog::Init(options);

  // There is no encoder child on this platform: a process started as one
  // ends here, before it logs anything (its parent reads nothing from it),
  // with its log closed as every other exit closes it.
  if (qv::video::IsEncoderChildRequest(arg_texts)) {
    (void)log.logger->Close();
    return 1;
  }

  const qv::buildinfo::Version version = qv::buildinfo::Current();
  qv::log::Printf("[BUILD] version=%s commit=unknown built=%s", version.version,
                  version.build_time_utc);

  qv::desktop::ProductRun run;
  run.args = arg_texts;
  const int status = qv::desktop::RunProduct(std::move(run));
  (void)log.logger->Close();
  return status;
}
