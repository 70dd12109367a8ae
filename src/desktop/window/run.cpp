#include "desktop/window/run.h"

#include <cstdio>
#include <utility>

#include "desktop/window/shell.h"

namespace qv::desktop {
namespace {

int Failed(const Error& err) {
  std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
  return 1;
}

}  // namespace

int RunDesktop(DesktopRun run) {
  auto shell = Shell::Open({.application_id = run.application_id,
                            .args = run.args,
                            .title = run.title,
                            .assets = run.assets,
                            .automation = run.automation});
  if (!shell) return Failed(shell.error());
  if ((*shell)->Remote()) return (*shell)->Run(nullptr);

  auto effects = std::make_shared<WindowEffects>();
  auto composed = run.compose ? run.compose(effects)
                              : Result<Composition>(Fail(Error::New("nothing to compose")));
  if (!composed) return Failed(composed.error());
  if (composed->controller == nullptr)
    return Failed(Error::New("the composition has no controller"));
  composed->app.effects = composed->effects ? composed->effects : effects;
  int status = 0;
  {
    App app(*composed->controller, std::move(composed->app));
    status = (*shell)->Run(&app);
  }
  if (composed->stop) composed->stop();
  return status;
}

}  // namespace qv::desktop
