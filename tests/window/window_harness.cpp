// The window over a controller that never reaches a service (the screen
// permission stays missing, so it never connects), serving the test page
// from page/. Arguments: "--app-id=<id>" (the single-instance identity),
// "--automation" (WebKitWebDriver adds it) and the shell's own ("--autostart").
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json.h"
#include "desktop/app/app.h"
#include "desktop/window/shell.h"
#include "hostui/controller.h"

namespace {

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
  qv::desktop::ShellOptions shell_options;
  shell_options.application_id = "org.quorvane.WindowHarness";
  shell_options.title = "Window harness";
  shell_options.assets = FromPageDir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--app-id=")) {
      shell_options.application_id = std::string(arg.substr(9));
    } else {
      if (arg == "--automation") shell_options.automation = true;
      shell_options.args.emplace_back(arg);
    }
  }
  auto shell = qv::desktop::Shell::Open(std::move(shell_options));
  if (!shell) {
    std::fprintf(stderr, "Error: %s\n", shell.error().Text().c_str());
    return 1;
  }
  std::fprintf(stderr, "harness: %s\n", (*shell)->Remote() ? "remote" : "primary");
  if ((*shell)->Remote()) return (*shell)->Run(nullptr);

  auto effects = std::make_shared<qv::desktop::WindowEffects>();
  qv::hostui::Options options;
  options.server_url = "wss://127.0.0.1:9/ws";
  options.version.development = true;
  options.effects = effects;
  options.language = "en";
  options.permissions = [] {
    qv::uistate::PermissionState p;
    p.supported = true;
    return p;
  };
  qv::hostui::Controller controller(std::move(options));
  qv::desktop::AppOptions app_options;
  app_options.effects = effects;
  app_options.view_payload = [&controller] {
    qv::json::Value v = qv::json::Value::object();
    v["language"] = controller.Language();
    v["details"] = controller.DetailsExpanded();
    return qv::json::Write(v);
  };
  qv::desktop::App app(controller, std::move(app_options));
  const int status = (*shell)->Run(&app);
  std::fprintf(stderr, "harness: ended with %d\n", status);
  return status;
}
