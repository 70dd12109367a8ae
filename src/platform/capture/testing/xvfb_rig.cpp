#include "platform/capture/testing/xvfb_rig.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/format.h"
#include "testing/child_process.h"

namespace qv::xvfb {

namespace {

int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// Reads the display number Xvfb writes when it is ready; "" on timeout.
std::string ReadDisplayNumber(int fd, std::chrono::milliseconds timeout) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[32];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return "";
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

Result<std::unique_ptr<XvfbServer>> XvfbServer::Start(int width, int height,
                                                      std::chrono::milliseconds timeout,
                                                      std::vector<std::string> extra_args) {
  if (access(kXvfbPath, X_OK) != 0) {
    return Fail(Error::New(
        Sprintf("xvfb: %s not found: install the Debian package \"xvfb\" to run the X11 tests",
                kXvfbPath)));
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::New("xvfb: pipe failed"));
  // The child gets the write end as descriptor 3; everything else stays closed.
  test::ChildOptions options;
  options.program = kXvfbPath;
  options.args = {"-displayfd", "3",   "-screen", "0", Sprintf("%dx%dx24", width, height),
                  "-nolisten",  "tcp", "-noreset"};
  options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
  options.out = test::Stream::kNull;
  options.err = test::Stream::kNull;
  options.pass_fds = {{fds[1], 3}};
  auto child = test::ChildProcess::Start(std::move(options));
  close(fds[1]);
  if (!child) {
    close(fds[0]);
    return Fail(
        Error::New(Sprintf("xvfb: could not start %s: %s", kXvfbPath, child.error().Text())));
  }
  std::unique_ptr<XvfbServer> server(new XvfbServer());
  server->pid_ = (*child)->pid();
  server->child_ = std::move(*child);
  server->width_ = width;
  server->height_ = height;
  const std::string number = ReadDisplayNumber(fds[0], timeout);
  close(fds[0]);
  if (number.empty()) {
    return Fail(Error::New("xvfb: the server did not report a display number in time"));
  }
  server->display_name_ = ":" + number;
  // Ready as soon as it answers a connection; bounded, not slept through.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (server->display_ == nullptr) {
    server->display_ = XOpenDisplay(server->display_name_.c_str());
    if (server->display_ != nullptr) break;
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail(
          Error::New(Sprintf("xvfb: %s does not accept connections", server->display_name_)));
    }
    std::this_thread::yield();
  }
  return server;
}

XvfbServer::~XvfbServer() { Kill(); }

Result<void> XvfbServer::Pause() {
  if (pid_ <= 0) return Fail(Error::New("xvfb: server is not running"));
  if (kill(pid_, SIGSTOP) != 0) return Fail(Error::New("xvfb: SIGSTOP failed"));
  int status = 0;
  if (waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status)) {
    return Fail(Error::New("xvfb: the server did not stop"));
  }
  paused_ = true;
  return {};
}

Result<void> XvfbServer::Resume() {
  if (pid_ <= 0) return Fail(Error::New("xvfb: server is not running"));
  if (kill(pid_, SIGCONT) != 0) return Fail(Error::New("xvfb: SIGCONT failed"));
  int status = 0;
  if (waitpid(pid_, &status, WCONTINUED) != pid_ || !WIFCONTINUED(status)) {
    return Fail(Error::New("xvfb: the server did not continue"));
  }
  paused_ = false;
  return {};
}

void XvfbServer::Kill() {
  // Closing our own connection needs a server that answers.
  if (paused_) (void)Resume();
  if (display_ != nullptr) {
    XCloseDisplay(display_);
    display_ = nullptr;
  }
  if (child_) {
    child_->Signal(SIGKILL);
    child_->Stop();
    child_.reset();
    pid_ = -1;
  }
}

Result<void> XvfbServer::SetMonitors(const std::vector<RigMonitor>& monitors) {
  if (display_ == nullptr) return Fail(Error::New("xvfb: server is not running"));
  const Window root = DefaultRootWindow(display_);
  for (const std::string& name : made_) {
    XRRDeleteMonitor(display_, root, XInternAtom(display_, name.c_str(), False));
  }
  made_.clear();
  XSync(display_, False);
  XRRScreenResources* resources = XRRGetScreenResources(display_, root);
  if (resources == nullptr || resources->noutput < 1) {
    if (resources != nullptr) XRRFreeScreenResources(resources);
    return Fail(Error::New("xvfb: the server has no RandR output"));
  }
  const RROutput output = resources->outputs[0];
  XRRFreeScreenResources(resources);
  XErrorHandler previous = XSetErrorHandler(&IgnoreXError);
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const RigMonitor& m = monitors[i];
    XRRMonitorInfo* info = XRRAllocateMonitor(display_, i == 0 ? 1 : 0);
    info->name = XInternAtom(display_, m.name.c_str(), False);
    info->primary = m.primary ? True : False;
    info->automatic = False;
    info->x = m.x;
    info->y = m.y;
    info->width = m.width;
    info->height = m.height;
    info->mwidth = m.width / 4;  // about 100 dpi; only for the record
    info->mheight = m.height / 4;
    if (i == 0) info->outputs[0] = output;
    XRRSetMonitor(display_, root, info);
    XRRFreeMonitors(info);
    made_.push_back(m.name);
  }
  XSync(display_, False);
  XSetErrorHandler(previous);
  return {};
}

Result<void> XvfbServer::RemoveMonitor(const std::string& name) {
  if (display_ == nullptr) return Fail(Error::New("xvfb: server is not running"));
  XRRDeleteMonitor(display_, DefaultRootWindow(display_),
                   XInternAtom(display_, name.c_str(), False));
  XSync(display_, False);
  std::erase(made_, name);
  return {};
}

Result<void> XvfbServer::FillRect(int x, int y, int width, int height, std::uint32_t rgb) {
  if (display_ == nullptr) return Fail(Error::New("xvfb: server is not running"));
  const Window root = DefaultRootWindow(display_);
  GC gc = XCreateGC(display_, root, 0, nullptr);
  XSetForeground(display_, gc, rgb & 0xFFFFFF);
  XSetSubwindowMode(display_, gc, IncludeInferiors);
  XFillRectangle(display_, root, gc, x, y, static_cast<unsigned>(width),
                 static_cast<unsigned>(height));
  XFreeGC(display_, gc);
  XSync(display_, False);
  return {};
}

Result<void> XvfbServer::PutRGB(int x, int y, int width, int height,
                                std::span<const std::uint32_t> rgb) {
  if (display_ == nullptr) return Fail(Error::New("xvfb: server is not running"));
  if (width < 1 || height < 1 ||
      rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return Fail(Error::New("xvfb: pixels do not match the rectangle"));
  }
  const int screen = DefaultScreen(display_);
  // Xlib's own image (client byte order, 32 bits per pixel) so XPutImage
  // does any conversion the server needs.
  std::vector<std::uint32_t> pixels(rgb.begin(), rgb.end());
  XImage* image = XCreateImage(display_, DefaultVisual(display_, screen),
                               static_cast<unsigned>(DefaultDepth(display_, screen)), ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 32, 0);
  if (image == nullptr) return Fail(Error::New("xvfb: could not make an image"));
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      XPutPixel(image, col, row, rgb[static_cast<std::size_t>(row) * width + col] & 0xFFFFFF);
    }
  }
  const Window root = DefaultRootWindow(display_);
  GC gc = XCreateGC(display_, root, 0, nullptr);
  XSetSubwindowMode(display_, gc, IncludeInferiors);
  XPutImage(display_, root, gc, image, 0, 0, x, y, static_cast<unsigned>(width),
            static_cast<unsigned>(height));
  XFreeGC(display_, gc);
  XSync(display_, False);
  image->data = nullptr;  // owned by `pixels`
  XDestroyImage(image);
  return {};
}

Result<void> XvfbServer::WarpPointer(int x, int y) {
  if (display_ == nullptr) return Fail(Error::New("xvfb: server is not running"));
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
  XSync(display_, False);
  return {};
}

int CountShmSegmentsOf(pid_t pid) {
  std::ifstream in("/proc/sysvipc/shm");
  if (!in) return -1;
  std::string line;
  std::getline(in, line);  // header
  // Columns: key shmid perms size cpid lpid ...
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long long key, shmid, perms, size, cpid;
    if (fields >> key >> shmid >> perms >> size >> cpid && cpid == pid) ++count;
  }
  return count;
}

int CountAttachedShmSegments() {
  std::ifstream in("/proc/self/maps");
  if (!in) return -1;
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    if (line.find("/SYSV") != std::string::npos) ++count;
  }
  return count;
}

}  // namespace qv::xvfb
