#include "desktop/window/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>

#include "core/format.h"
#include "core/log.h"
#include "desktop/app/app.h"

namespace qv::desktop {
namespace {

const Error& ErrNoDisplay() {
  static const Error err =
      Error::New("no display: the window needs a graphical session (DISPLAY or WAYLAND_DISPLAY)");
  return err;
}

std::vector<std::string> ArgsOf(GApplicationCommandLine* line) {
  int argc = 0;
  char** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  return args;
}

GtkApplication* NewApplication(const std::string& id, bool unique) {
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!unique) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  return gtk_application_new(id.empty() ? nullptr : id.c_str(), flags);
}

}  // namespace

bool IsLoginStart(const std::vector<std::string>& args) {
  return std::ranges::find(args, kAutostartFlag) != args.end();
}

struct Shell::Glue {
  // Runs in the first instance for its own start and for every later one.
  static int CommandLine(GApplication*, GApplicationCommandLine* line, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    const std::vector<std::string> args = ArgsOf(line);
    if (s->window_ == nullptr) {
      const bool hidden = IsLoginStart(args);
      if (hidden) log::Print("[AUTOSTART] hidden start");
      s->window_ = std::make_unique<Window>(s->application_, *s->app_,
                                            WindowOptions{.title = s->options_.title,
                                                          .assets = s->options_.assets,
                                                          .start_hidden = hidden,
                                                          .automation = s->options_.automation});
      s->app_->Startup(*s->window_);
      return 0;
    }
    if (IsLoginStart(args)) {
      log::Print("[AUTOSTART] second (login) start ignored: already running");
    } else {
      s->window_->Show();
    }
    return 0;
  }

  static gboolean QuitOnSignal(gpointer data) {
    auto* s = static_cast<Shell*>(data);
    log::Print("[WINDOW] quitting on a stop signal");
    g_application_quit(G_APPLICATION(s->application_));
    return G_SOURCE_CONTINUE;
  }

  static void Shutdown(GApplication*, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    if (s->window_ == nullptr) return;
    // The page's calls end first, then the controller; the window goes last.
    s->window_->Close();
    s->app_->Shutdown();
    s->window_.reset();
  }
};

Result<std::unique_ptr<Shell>> Shell::Open(ShellOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return Fail(ErrNoDisplay());
  std::unique_ptr<Shell> shell(new Shell(std::move(options)));
  const std::string& id = shell->options_.application_id;
  if (!id.empty() && !g_application_id_is_valid(id.c_str())) {
    return Fail(Error::New(Sprintf("application id %q is not valid", id)));
  }
  shell->application_ = NewApplication(id, !id.empty());
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(shell->application_), nullptr, &err)) {
    // No session bus: no lock, but the window still opens.
    log::Printf("[WINDOW] single-instance lock not taken: %s", err != nullptr ? err->message : "");
    g_clear_error(&err);
    g_object_unref(shell->application_);
    shell->application_ = NewApplication(id, false);
    if (!g_application_register(G_APPLICATION(shell->application_), nullptr, &err)) {
      Error e = Error::New(Sprintf("window toolkit: %s", err != nullptr ? err->message : ""));
      g_clear_error(&err);
      return Fail(e);
    }
  }
  g_signal_connect(shell->application_, "command-line", G_CALLBACK(&Glue::CommandLine),
                   shell.get());
  g_signal_connect(shell->application_, "shutdown", G_CALLBACK(&Glue::Shutdown), shell.get());
  // SIGINT and SIGTERM end the run as closing the window does: the loop
  // quits, the shutdown hook stops the controller and the caller cleans up.
  // A signal before the loop runs is handled as soon as it does.
  for (const int sig : {SIGINT, SIGTERM}) {
    shell->signal_sources_.push_back(g_unix_signal_add(sig, &Glue::QuitOnSignal, shell.get()));
  }
  return shell;
}

Shell::~Shell() {
  for (const guint id : signal_sources_) g_source_remove(id);
  window_.reset();
  if (application_ != nullptr) g_object_unref(application_);
}

bool Shell::Remote() const {
  return g_application_get_is_remote(G_APPLICATION(application_)) != FALSE;
}

int Shell::Run(App* app) {
  app_ = app;
  if (!Remote() && app_ == nullptr) return 1;
  std::vector<char*> argv;
  std::string program = "quorvane-host";
  argv.push_back(program.data());
  std::vector<std::string> args = options_.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return g_application_run(G_APPLICATION(application_), static_cast<int>(argv.size() - 1),
                           argv.data());
}

}  // namespace qv::desktop
