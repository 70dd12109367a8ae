// The banner's windows in GTK 3, judged on X11 by the server's own view.
//
// X11 has no occlusion state: whether the banner is seen is read from the
// root window's stacking order, every mapped window above the banner that
// overlaps its frame counting as covering it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "platform/hostnative/banner.h"

namespace qv::platform {

namespace {

constexpr int kBannerInset = 12;
constexpr int kBannerTextPoints = 13;

// Xlib hands out lists the caller frees.
struct XFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};

// The child of the root that holds `window` (its window manager's frame, or
// itself when it has none); 0 when the tree cannot be read.
Window TopLevelOf(Display* display, Window window) {
  for (;;) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return 0;
    std::unique_ptr<Window, XFreeDeleter> owned(children);
    if (parent == root || parent == 0) return window;
    window = parent;
  }
}

std::optional<unsigned long> CardinalProperty(Display* display, Window window, const char* name) {
  const Atom atom = XInternAtom(display, name, True);
  if (atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                         &after, &data) != Success) {
    return std::nullopt;
  }
  std::unique_ptr<unsigned char, XFreeDeleter> owned(data);
  if (type != XA_CARDINAL || format != 32 || items < 1) return std::nullopt;
  return *reinterpret_cast<unsigned long*>(data);
}

// _NET_WM_PID of the window, or of the client inside a manager's frame.
unsigned long OwnerPid(Display* display, Window window) {
  if (auto pid = CardinalProperty(display, window, "_NET_WM_PID")) return *pid;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return 0;
  std::unique_ptr<Window, XFreeDeleter> owned(children);
  for (unsigned i = 0; i < count; ++i) {
    if (auto pid = CardinalProperty(display, children[i], "_NET_WM_PID")) return *pid;
  }
  return 0;
}

bool OwnedBySystemOverlay(Display* display, Window window) {
  const unsigned long pid = OwnerPid(display, window);
  if (pid == 0) return false;
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return !error && SystemOverlayPath(exe.string());
}

// Whether a window other than ours, above `banner` in the stacking order,
// overlaps `frame`. No readable stacking order counts as covered.
bool Covered(Display* display, Window banner, const BannerRect& frame,
             std::span<const std::uint32_t> ours) {
  const Window top = TopLevelOf(display, banner);
  if (top == 0) return true;
  std::set<Window> ours_top;
  for (std::uint32_t number : ours) ours_top.insert(TopLevelOf(display, number));

  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
    return true;
  }
  std::unique_ptr<Window, XFreeDeleter> owned(children);
  unsigned i = 0;
  while (i < count && children[i] != top) ++i;
  if (i == count) return true;
  for (++i; i < count; ++i) {  // bottom to top: these are above the banner
    const Window other = children[i];
    if (ours_top.contains(other)) continue;
    XWindowAttributes attributes;
    // A window gone since the list was read has no bounds: it counts, and the
    // next check sees the truth.
    if (XGetWindowAttributes(display, other, &attributes) == 0) return true;
    if (attributes.c_class == InputOnly || attributes.map_state != IsViewable) continue;
    if (auto opacity = CardinalProperty(display, other, "_NET_WM_WINDOW_OPACITY");
        opacity && *opacity == 0) {
      continue;
    }
    if (OwnedBySystemOverlay(display, other)) continue;
    const BannerRect bounds{.x = attributes.x,
                            .y = attributes.y,
                            .width = attributes.width + 2 * attributes.border_width,
                            .height = attributes.height + 2 * attributes.border_width};
    if (BannerRectsOverlap(bounds, frame)) return true;
  }
  return false;
}

void RunClicked(GtkButton*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

void FreeClicked(gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }

class GtkBannerSurface final : public BannerSurface {
 public:
  ~GtkBannerSurface() override {
    for (auto& [handle, window] : windows_) gtk_widget_destroy(window);
  }

  std::vector<BannerRect> Workareas() override {
    std::vector<BannerRect> areas;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return areas;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      if (monitor == nullptr) continue;
      GdkRectangle area;
      gdk_monitor_get_workarea(monitor, &area);
      areas.push_back({.x = area.x, .y = area.y, .width = area.width, .height = area.height});
    }
    return areas;
  }

  Handle Open(std::string_view text, std::string_view button,
              std::function<void()> clicked) override {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_stick(w);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kBannerInset);
    gtk_widget_set_margin_start(row, kBannerInset);
    gtk_widget_set_margin_end(row, kBannerInset);

    const std::string label_text(text);
    GtkWidget* label = gtk_label_new(label_text.c_str());
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    pango_attr_list_insert(attributes, pango_attr_size_new(kBannerTextPoints * PANGO_SCALE));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_hexpand(label, TRUE);
    gtk_widget_set_valign(label, GTK_ALIGN_CENTER);

    const std::string button_text(button);
    GtkWidget* press = gtk_button_new_with_label(button_text.c_str());
    gtk_widget_set_valign(press, GTK_ALIGN_CENTER);
    g_signal_connect_data(press, "clicked", G_CALLBACK(RunClicked),
                          new std::function<void()>(std::move(clicked)), FreeClicked,
                          GConnectFlags{});

    gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(row), press, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), row);

    const Handle handle = next_handle_++;
    windows_[handle] = window;
    return handle;
  }

  void Place(Handle handle, const BannerRect& frame) override {
    auto it = windows_.find(handle);
    if (it == windows_.end()) return;
    GtkWindow* window = GTK_WINDOW(it->second);
    gtk_widget_set_opacity(it->second, 1.0);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_move(window, frame.x, frame.y);
    gtk_window_resize(window, frame.width, frame.height);
    gtk_widget_show_all(it->second);
    if (GdkWindow* gdk = gtk_widget_get_window(it->second)) {
      // At once, not at GTK's next layout pass, so a check right after sees it.
      gdk_window_move_resize(gdk, frame.x, frame.y, frame.width, frame.height);
      gdk_window_raise(gdk);
    }
  }

  void Close(Handle handle) override {
    auto it = windows_.find(handle);
    if (it == windows_.end()) return;
    gtk_widget_destroy(it->second);
    windows_.erase(it);
  }

  std::uint32_t WindowNumber(Handle handle) override {
    auto it = windows_.find(handle);
    if (it == windows_.end()) return 0;
    GdkWindow* gdk = gtk_widget_get_window(it->second);
    if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return 0;
    return static_cast<std::uint32_t>(GDK_WINDOW_XID(gdk));
  }

  bool Seen(Handle handle, const BannerRect& frame, std::span<const std::uint32_t> ours) override {
    auto it = windows_.find(handle);
    if (it == windows_.end()) return false;
    GtkWidget* window = it->second;
    if (!gtk_widget_get_visible(window) || !gtk_widget_get_mapped(window) ||
        gtk_widget_get_opacity(window) < 1.0) {
      return false;
    }
    GdkWindow* gdk = gtk_widget_get_window(window);
    // Only X11 lets one client see the others' windows.
    if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk) || !gdk_window_is_viewable(gdk)) return false;
    GdkDisplay* gdk_display = gdk_window_get_display(gdk);
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    const Window xid = GDK_WINDOW_XID(gdk);
    // Windows of other clients may vanish while we read them.
    gdk_x11_display_error_trap_push(gdk_display);
    bool seen = false;
    XWindowAttributes attributes;
    Window child = 0;
    int x = 0, y = 0;
    if (XGetWindowAttributes(display, xid, &attributes) != 0 &&
        attributes.map_state == IsViewable &&
        XTranslateCoordinates(display, xid, attributes.root, 0, 0, &x, &y, &child) != 0) {
      // The frame is in GDK's logical pixels; the server counts device ones.
      const int scale = gdk_window_get_scale_factor(gdk);
      const BannerRect device{.x = frame.x * scale,
                              .y = frame.y * scale,
                              .width = frame.width * scale,
                              .height = frame.height * scale};
      const BannerRect at{.x = x, .y = y, .width = attributes.width, .height = attributes.height};
      seen = at == device && !Covered(display, xid, device, ours);
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    return seen;
  }

 private:
  std::map<Handle, GtkWidget*> windows_;
  Handle next_handle_ = 1;
};

gboolean RunPostedOnce(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void FreePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

std::unique_ptr<BannerOverlay> NewGtkBannerOverlay() {
  return std::make_unique<BannerOverlay>(
      std::make_unique<GtkBannerSurface>(), [](std::function<void()> task) {
        // At once when called on the main loop, else queued to it.
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, RunPostedOnce,
                                   new std::function<void()>(std::move(task)), FreePosted);
      });
}

}  // namespace qv::platform
