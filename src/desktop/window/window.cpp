#include "desktop/window/window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "desktop/app/app.h"

namespace qv::desktop {
namespace {

// The script world the bridge's handler lives in. Only the relay below runs
// there, injected into the top frame of our pages alone, so no other frame
// (nor any page that is not ours) can reach the handler.
constexpr const char* kBridgeWorld = "qv-bridge";

// Main world, top frame: the page's face of the bridge,
// window.webkit.messageHandlers.qv.postMessage({method, args}) answering a
// promise, carried to the relay as DOM events with text details.
constexpr const char* kPageShim = R"JS((() => {
  'use strict';
  if (window.top !== window || location.protocol !== 'qv-app:') return;
  const waiting = new Map();
  let next = 0;
  document.addEventListener('qv-bridge-reply', (e) => {
    let r;
    try { r = JSON.parse(String(e.detail)); } catch (_) { return; }
    const w = r && waiting.get(r.id);
    if (!w) return;
    waiting.delete(r.id);
    if (r.ok) w.resolve(r.value); else w.reject(new Error(String(r.error)));
  });
  const qv = Object.freeze({
    postMessage(message) {
      const id = ++next;
      return new Promise((resolve, reject) => {
        waiting.set(id, {resolve, reject});
        document.dispatchEvent(new CustomEvent('qv-bridge-call',
            {detail: JSON.stringify({id, message})}));
      });
    },
  });
  try {
    Object.defineProperty(window, 'webkit', {
      value: Object.freeze({messageHandlers: Object.freeze({qv})}),
      writable: false, configurable: false,
    });
  } catch (_) {}
})();)JS";

// The bridge world, top frame: hands each call to the handler and its
// answer back.
constexpr const char* kRelay = R"JS((() => {
  'use strict';
  if (window.top !== window || location.protocol !== 'qv-app:') return;
  const handler = window.webkit.messageHandlers.qv;
  const reply = (id, body) => document.dispatchEvent(new CustomEvent('qv-bridge-reply',
      {detail: JSON.stringify(Object.assign({id}, body))}));
  document.addEventListener('qv-bridge-call', (e) => {
    let call;
    try { call = JSON.parse(String(e.detail)); } catch (_) { return; }
    if (typeof call !== 'object' || call === null) return;
    Promise.resolve().then(() => handler.postMessage(call.message)).then(
        (value) => reply(call.id, {ok: true, value: value === undefined ? null : value}),
        (err) => reply(call.id, {ok: false, error: String((err && err.message) || err)}));
  });
})();)JS";

constexpr const char* kEmitViewChanged = "window.dispatchEvent(new CustomEvent('view-changed'));";

bool OnMainThread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

// Runs `fn` on the main loop, even after the window is gone (for releasing
// the toolkit's objects there).
void Always(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void FinishNotFound(WebKitURISchemeRequest* request) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

}  // namespace

std::string ContentSecurityPolicyFor(std::string_view mime, std::string_view body) {
  std::string policy(kContentSecurityPolicy);
  if (!mime.starts_with("text/html")) return policy;
  std::string hashes;
  std::size_t at = 0;
  while ((at = body.find("<style>", at)) != std::string_view::npos) {
    const std::size_t from = at + 7;
    const std::size_t to = body.find("</style>", from);
    if (to == std::string_view::npos) break;
    const std::string_view text = body.substr(from, to - from);
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()),
                      static_cast<gssize>(text.size()));
    guint8 digest[32];
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, len);
    hashes += " 'sha256-" + std::string(b64) + "'";
    g_free(b64);
    at = to;
  }
  if (hashes.empty()) return policy;
  const std::string_view style = "style-src 'self'";
  const std::size_t pos = policy.find(style);
  if (pos != std::string::npos) policy.insert(pos + style.size(), hashes);
  return policy;
}

bool IsOurUri(std::string_view uri) {
  const std::string prefix = std::string(kScheme) + "://";
  return uri.starts_with(prefix);
}

struct Window::Glue {
  static void Serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* w = static_cast<Window*>(data);
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    std::optional<PageAsset> asset;
    if (w->options_.assets && path.find("..") == std::string_view::npos) {
      asset = w->options_.assets(path);
    }
    if (!asset) return FinishNotFound(request);
    GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string csp = ContentSecurityPolicyFor(asset->mime, asset->bytes);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    // The headers given replace the response's own, its type among them:
    // without it, nosniff leaves a stylesheet empty.
    soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && IsOurUri(target)) {
      webkit_policy_decision_use(decision);
    } else {
      log::Printf("[WINDOW] navigation refused: %s", target.substr(0, target.find(':')));
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static GtkWidget* Create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static gboolean ContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                              gpointer) {
    return TRUE;
  }

  static gboolean Message(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const char* page = w->view_ != nullptr ? webkit_web_view_get_uri(w->view_) : nullptr;
    if (w->closing_.load() || page == nullptr || !IsOurUri(page)) {
      webkit_script_message_reply_return_error_message(reply, "bridge: refused");
      return TRUE;
    }
    char* text = jsc_value_to_json(value, 0);
    auto message = json::Parse(text != nullptr ? text : "", 1 << 20);
    g_free(text);
    if (!message || !message->is_object() || !message->contains("method") ||
        !(*message)["method"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "bridge: malformed call");
      return TRUE;
    }
    std::string method = (*message)["method"].get<std::string>();
    json::Value args = message->contains("args") ? (*message)["args"] : json::Value(nullptr);
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    const bool posted = w->calls_->Post([w, alive = w->alive_, method = std::move(method),
                                         args = std::move(args), reply, js] {
      Result<std::string> answer = w->app_.Call(method, args);
      Always([alive, answer = std::move(answer), reply, js] {
        if (alive->load()) {
          if (answer) {
            JSCValue* v = jsc_value_new_from_json(js, answer->c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
          } else {
            webkit_script_message_reply_return_error_message(reply, answer.error().Text().c_str());
          }
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });
    if (!posted) {
      webkit_script_message_reply_return_error_message(reply, "bridge: refused");
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    }
    return TRUE;
  }

#ifdef QV_WINDOW_AUTOMATION
  static WebKitWebView* AutomationView(WebKitAutomationSession*, gpointer data) {
    return static_cast<Window*>(data)->view_;
  }
  static void AutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quorvane-host");
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(AutomationView), data);
  }
#endif

  static void Destroyed(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->window_ = nullptr;
    w->view_ = nullptr;
  }
};

Window::Window(GtkApplication* application, App& app, WindowOptions options)
    : application_(application),
      app_(app),
      options_(std::move(options)),
      alive_(std::make_shared<std::atomic<bool>>(true)),
      calls_(std::make_unique<SerialExecutor>("qv-bridge")) {
  context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context_, std::string(kScheme).c_str(), &Glue::Serve, this,
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context_), std::string(kScheme).c_str());
  bool automation = false;
#ifdef QV_WINDOW_AUTOMATION
  automation = options_.automation;
  if (automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&Glue::AutomationStarted), this);
  }
#endif

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(kBridgeName).c_str(), kBridgeWorld);
  g_signal_connect(content,
                   ("script-message-with-reply-received::" + std::string(kBridgeName)).c_str(),
                   G_CALLBACK(&Glue::Message), this);
  WebKitUserScript* shim =
      webkit_user_script_new(kPageShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      kRelay, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, shim);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(shim);
  webkit_user_script_unref(relay);

  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-developer-extras", FALSE,
               "javascript-can-open-windows-automatically", FALSE,
               "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls",
               FALSE, "enable-page-cache", FALSE, "enable-back-forward-navigation-gestures", FALSE,
               "enable-html5-database", FALSE, "enable-html5-local-storage", FALSE, nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  // Opaque: the page's own background, never the desktop through it.
  const GdkRGBA background{244.0 / 255, 246.0 / 255, 249.0 / 255, 1.0};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Glue::DecidePolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&Glue::Create), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&Glue::ContextMenu), this);

  window_ = gtk_application_window_new(application_);
  g_signal_connect(window_, "destroy", G_CALLBACK(&Glue::Destroyed), this);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), 440, 448);
  GdkGeometry min{};
  min.min_width = 400;
  min.min_height = 360;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, std::string(kPageUri).c_str());
  if (!options_.start_hidden) gtk_window_present(GTK_WINDOW(window_));
}

Window::~Window() {
  Close();
  alive_->store(false);
  if (window_ != nullptr) gtk_widget_destroy(window_);
  if (context_ != nullptr) g_object_unref(context_);
}

void Window::Close() {
  closing_.store(true);
  // Calls under way finish (a waiting one answers "no" at once).
  calls_->Close();
}

void Window::Post(std::function<void()> task) {
  struct Posted {
    std::shared_ptr<std::atomic<bool>> alive;
    std::function<void()> fn;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* t = static_cast<Posted*>(p);
        if (t->alive->load()) t->fn();
        return G_SOURCE_REMOVE;
      },
      new Posted{alive_, std::move(task)}, [](gpointer p) { delete static_cast<Posted*>(p); });
}

template <typename T, typename F>
T Window::OnMain(T fallback, F&& fn) {
  if (OnMainThread()) return fn();
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool abandoned = false;
    std::optional<T> value;
  };
  auto answer = std::make_shared<Answer>();
  Post([answer, &fn] {
    {
      std::lock_guard lock(answer->mu);
      // The caller gave up (and `fn` with it) before the loop came here.
      if (answer->abandoned) return;
      answer->started = true;
    }
    T v = fn();
    std::lock_guard lock(answer->mu);
    answer->value.emplace(std::move(v));
    answer->cv.notify_all();
  });
  std::unique_lock lock(answer->mu);
  while (!answer->value) {
    // The loop may end before it runs the work: a closing window answers
    // "no" unless the work has begun.
    if (closing_.load() && !answer->started) {
      answer->abandoned = true;
      return fallback;
    }
    answer->cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  return std::move(*answer->value);
}

void Window::EmitViewChanged() {
  if (view_ == nullptr || closing_.load()) return;
  webkit_web_view_evaluate_javascript(view_, kEmitViewChanged, -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void Window::Show() {
  Post([this] {
    if (window_ == nullptr) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  });
}

void Window::Raise() {
  Post([this] {
    if (window_ == nullptr) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    struct Hold {
      std::shared_ptr<std::atomic<bool>> alive;
      Window* w;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kRaiseHoldMs,
        [](gpointer p) -> gboolean {
          auto* h = static_cast<Hold*>(p);
          if (h->alive->load() && h->w->window_ != nullptr) {
            gtk_window_set_keep_above(GTK_WINDOW(h->w->window_), FALSE);
          }
          return G_SOURCE_REMOVE;
        },
        new Hold{alive_, this}, [](gpointer p) { delete static_cast<Hold*>(p); });
  });
}

void Window::SetTitle(const std::string& title) {
  Post([this, title] {
    if (window_ != nullptr) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  });
}

WindowSize Window::Size() {
  return OnMain(WindowSize{}, [this] {
    WindowSize s;
    if (window_ != nullptr) gtk_window_get_size(GTK_WINDOW(window_), &s.width, &s.height);
    return s;
  });
}

void Window::Resize(WindowSize size) {
  Post([this, size] {
    if (window_ != nullptr) gtk_window_resize(GTK_WINDOW(window_), size.width, size.height);
  });
}

Result<void> Window::CopyText(const std::string& text) {
  static const Error gone = Error::New("clipboard is unavailable");
  return OnMain(Result<void>(Fail(gone)), [&]() -> Result<void> {
    if (window_ == nullptr) return Fail(gone);
    GtkClipboard* board = gtk_widget_get_clipboard(window_, GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(board);
    return {};
  });
}

bool Window::Ask(const Question& q) {
  return OnMain(false, [&] {
    if (window_ == nullptr) return false;
    // "%s": the texts are shown as they are, never read as a format or markup.
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(window_),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        q.warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
        q.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", q.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), q.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), q.no_label.c_str(), GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(dialog), q.yes_label.c_str(), GTK_RESPONSE_YES);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_YES;
  });
}

Result<std::optional<std::string>> Window::PickFile(const std::string& title) {
  using Picked = Result<std::optional<std::string>>;
  static const Error gone = Error::New("file picker is unavailable");
  return OnMain(Picked(Fail(gone)), [&]() -> Picked {
    if (window_ == nullptr) return Fail(gone);
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    std::optional<std::string> path;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
        path = name;
        g_free(name);
      }
    }
    g_object_unref(chooser);
    return path;
  });
}

void Window::Quit() {
  Post([app = application_] { g_application_quit(G_APPLICATION(app)); });
}

}  // namespace qv::desktop
