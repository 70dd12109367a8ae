// The one window: a GTK window hosting a WebKit view of the embedded page.
// The page is served from memory on a scheme of ours (kScheme), registered
// as secure, with a strict Content-Security-Policy on every response; the
// view never navigates elsewhere, opens no new windows, shows no context
// menu and no developer tools. The page reaches the application object
// through a script message handler with replies that only a script injected
// into the top frame of our scheme can see.
//
// Threads: created, shown and destroyed on the toolkit's (main) thread.
// The WindowContext calls may come from any thread (see window_context.h);
// bound method calls run on a worker of the window's own, so a slow
// controller call never stalls the page, and their replies return on the
// main thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/serial_executor.h"
#include "desktop/app/window_context.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace qv::desktop {

class App;

// One file of the page.
struct PageAsset {
  std::string bytes;
  std::string mime;
};
// Finds a file of the page by its path ("index.html"); nullopt when absent.
using AssetLookup = std::function<std::optional<PageAsset>(std::string_view path)>;

inline constexpr std::string_view kScheme = "qv-app";
inline constexpr std::string_view kPageUri = "qv-app://app/index.html";
// The policy every response of ours carries.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'none'; media-src 'none'; object-src 'none'; "
    "frame-src 'none'; child-src 'none'; worker-src 'none'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'";
// The handler's name as the page sees it: window.webkit.messageHandlers.qv.
inline constexpr std::string_view kBridgeName = "qv";
inline constexpr int kRaiseHoldMs = 1200;

struct WindowOptions {
  std::string title;
  AssetLookup assets;
  bool start_hidden = false;
  // Lets WebKitWebDriver drive the view. Honoured only in builds made with
  // QV_WINDOW_AUTOMATION; never in the product.
  bool automation = false;
};

// The policy a response of ours carries: kContentSecurityPolicy, whose
// style-src also admits, for an HTML document, exactly the inline <style>
// elements it holds (by their SHA-256), so the page's own first-paint style
// applies while no other inline style can.
std::string ContentSecurityPolicyFor(std::string_view mime, std::string_view body);

// Whether `uri` is a page of ours (kScheme, any path).
bool IsOurUri(std::string_view uri);

class Window final : public WindowContext {
 public:
  // Builds the window for `app` (which must outlive it) on the main thread;
  // shows it unless it starts hidden.
  Window(GtkApplication* application, App& app, WindowOptions options);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Stops answering the page and every waiting call; main thread, before
  // the run loop ends.
  void Close();

  // WindowContext:
  void Post(std::function<void()> task) override;
  void EmitViewChanged() override;
  void Show() override;
  void Raise() override;
  void SetTitle(const std::string& title) override;
  WindowSize Size() override;
  void Resize(WindowSize size) override;
  Result<void> CopyText(const std::string& text) override;
  bool Ask(const Question& question) override;
  Result<std::optional<std::string>> PickFile(const std::string& title) override;
  void Quit() override;

  struct Glue;  // the toolkit's callbacks (window.cpp)

 private:
  // Runs `fn` on the main thread and waits for its answer; `fallback` once
  // the window is closing.
  template <typename T, typename F>
  T OnMain(T fallback, F&& fn);

  GtkApplication* const application_;
  App& app_;
  const WindowOptions options_;
  // Shared with work posted to the loop, which may run after this is gone.
  const std::shared_ptr<std::atomic<bool>> alive_;
  std::atomic<bool> closing_{false};
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<SerialExecutor> calls_;
};

}  // namespace qv::desktop
