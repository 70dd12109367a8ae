// The window over a controller that never reaches a service (the screen
// permission stays missing, so it never connects), serving the test page
// from page/. Arguments: "--app-id=<id>" (the single-instance identity),
// "--automation" (WebKitWebDriver adds it) and the shell's own ("--autostart").
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json.h"
#include "desktop/app/app.h"
#include "desktop/window/run.h"
#include "hostui/controller.h"

namespace {

const auto kStarted = std::chrono::steady_clock::now();

std::int64_t SinceStart() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               kStarted)
      .count();
}

std::optional<qv::desktop::PageAsset> FromPageDir(std::string_view path) {
  const struct {
    std::string_view name, mime;
  } kFiles[] = {{"index.html", "text/html"}, {"page.js", "text/javascript"}};
  for (const auto& f : kFiles) {
    if (f.name != path) continue;
    std::ifstream in(std::string(QV_TEST_PAGE_DIR) + "/" + std::string(f.name), std::ios::binary);
    if (!in) return std::nullopt;
    return qv::desktop::PageAsset{
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
        std::string(f.mime)};
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  qv::desktop::DesktopRun run;
  run.application_id = "org.quorvane.WindowHarness";
  run.title = "Window harness";
  run.assets = FromPageDir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--app-id=")) {
      run.application_id = std::string(arg.substr(9));
    } else {
      if (arg == "--automation") run.automation = true;
      run.args.emplace_back(arg);
    }
  }
  std::unique_ptr<qv::hostui::Controller> controller;
  run.compose = [&controller](std::shared_ptr<qv::desktop::WindowEffects> effects)
      -> qv::Result<qv::desktop::Composition> {
    std::fprintf(stderr, "harness: composing\n");
    qv::hostui::Options options;
    options.server_url = "wss://127.0.0.1:9/ws";
    options.version.development = true;
    options.effects = effects;
    options.language = "en";
    // The screen permission stays missing: the controller never connects.
    options.permissions = [] {
      qv::uistate::PermissionState p;
      p.supported = true;
      return p;
    };
    controller = std::make_unique<qv::hostui::Controller>(std::move(options));
    qv::desktop::Composition c;
    c.controller = controller.get();
    c.effects = effects;
    // Each answer is marked with the time since the process started, for
    // the cold-start bench (tests/e2e/bench_window.mjs).
    c.app.view_payload = [c = controller.get()] {
      std::fprintf(stderr, "harness: view served at %lld ms\n",
                   static_cast<long long>(SinceStart()));
      qv::json::Value v = qv::json::Value::object();
      v["language"] = c->Language();
      v["details"] = c->DetailsExpanded();
      return qv::json::Write(v);
    };
    return c;
  };
  const int status = qv::desktop::RunDesktop(std::move(run));
  std::fprintf(stderr, "harness: ended with %d\n", status);
  return status;
}
