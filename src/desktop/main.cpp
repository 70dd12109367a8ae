// Process entry of the host agent. It refuses the installer's command-line
// modes before anything starts, starts the diagnostic log with the
// process's role, announces which build is running, ends an encoder-child
// start, and runs the host controller until SIGINT or SIGTERM.
//
// The window is not here yet, so nobody can approve: a connection request
// waits as a pending consent nobody sees, until the service lets it expire.
// The window, when it lands, subscribes to the same controller.
#include <pthread.h>
#include <signal.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "desktop/host.h"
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

// Blocks SIGINT and SIGTERM in this thread and every thread started after
// it, so that only WaitForStop receives them.
sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int WaitForStop(const sigset_t& set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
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
  // Before any thread exists, the log's included.
  const sigset_t stop_signals = BlockStopSignals();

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

  auto host = qv::desktop::Host::Create({});
  if (!host) {
    qv::log::Printf("Host not started: %v", host.error());
    (void)log.logger->Close();
    return 1;
  }
  (*host)->Start();
  const int sig = WaitForStop(stop_signals);
  qv::log::Printf("Stopping on signal %d", sig);
  (*host)->Stop();
  host->reset();
  qv::log::Print("Host stopped");
  (void)log.logger->Close();
  return 0;
}
