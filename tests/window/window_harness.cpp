// The product's window run (desktop/product.h) in a build whose window
// WebKitWebDriver may drive. Arguments of its own: "--app-id=<id>" (the
// single-instance identity), "--server=<wss URL>" (none: an address nothing
// answers, so it never connects), "--keystore=<dir>" (the host key and the
// account state; none: a fresh folder under the temporary folder); the
// shell's own ("--automation", "--autostart") pass through.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "desktop/product.h"

namespace {

const auto kStarted = std::chrono::steady_clock::now();

std::int64_t SinceStart() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               kStarted)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  qv::desktop::ProductRun run;
  run.application_id = "org.quorvane.WindowHarness";
  run.host.server_url = "wss://127.0.0.1:9/ws";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--app-id=")) {
      run.application_id = std::string(arg.substr(9));
    } else if (arg.starts_with("--server=")) {
      run.host.server_url = std::string(arg.substr(9));
    } else if (arg.starts_with("--keystore=")) {
      run.host.keystore_dir = std::string(arg.substr(11));
    } else {
      if (arg == "--automation") run.automation = true;
      run.args.emplace_back(arg);
    }
  }
  // Never the user's own key store or account state.
  if (run.host.keystore_dir.empty()) {
    char dir[] = "/tmp/qv-window-harness-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return 1;
    run.host.keystore_dir = dir;
  }
  run.host.state_dir = run.host.keystore_dir;
  run.host.download_dir = run.host.keystore_dir + "/downloads";
  // Each answer is marked with the time since the process started, for the
  // cold-start bench (tests/e2e/bench_window.mjs).
  run.view_served = [] {
    std::fprintf(stderr, "harness: view served at %lld ms\n", static_cast<long long>(SinceStart()));
  };
  const int status = qv::desktop::RunProduct(std::move(run));
  std::fprintf(stderr, "harness: ended with %d\n", status);
  return status;
}
