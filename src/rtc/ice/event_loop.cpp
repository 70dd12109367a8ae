#include "rtc/ice/event_loop.h"

#include <glib.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <future>

#include "core/format.h"

namespace qv::rtc::ice {

namespace {

// The agents read a selected socket's last-receive time (SIOCGSTAMPNS), and
// the first query switches the kernel's receive timestamps on for it. While
// no socket in the system has them on, that switch patches kernel code and
// takes 5-10 ms, paid on this thread the moment a pair is selected, ahead of
// DTLS. A socket of the loop's own keeps them on for the loop's life, so a
// selection only flips a flag. -1 when the kernel refuses: nothing is lost
// but time.
int KeepReceiveTimestampsOn() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timespec stamp{};
  (void)ioctl(fd, SIOCGSTAMPNS, &stamp);  // ENOENT: nothing received yet
  return fd;
}

}  // namespace

EventLoop::EventLoop() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
}

Result<std::shared_ptr<EventLoop>> EventLoop::Create() {
  std::shared_ptr<EventLoop> loop(new EventLoop());
  std::promise<std::thread::id> started;
  auto started_id = started.get_future();
  try {
    // The thread holds its own references: when the loop is released from
    // one of its own tasks the thread outlives this object.
    GMainContext* context = g_main_context_ref(loop->context_);
    GMainLoop* main_loop = g_main_loop_ref(loop->loop_);
    loop->thread_ = std::thread([context, main_loop, &started] {
      pthread_setname_np(pthread_self(), "qv-ice");
      g_main_context_push_thread_default(context);
      started.set_value(std::this_thread::get_id());
      const int stamps = KeepReceiveTimestampsOn();
      g_main_loop_run(main_loop);
      if (stamps >= 0) close(stamps);
      g_main_context_pop_thread_default(context);
      g_main_loop_unref(main_loop);
      g_main_context_unref(context);
    });
  } catch (const std::exception& e) {
    return Fail(Errorf("ice: start event loop: %s", std::string(e.what())));
  }
  loop->thread_id_ = started_id.get();
  return loop;
}

EventLoop::~EventLoop() {
  stopping_.store(true);
  if (thread_.joinable()) {
    // g_main_loop_quit wakes the context, so the thread leaves run() promptly
    // even when no source is ready.
    g_main_loop_quit(loop_);
    if (IsCurrent()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

bool EventLoop::Post(std::function<void()> fn) {
  if (stopping_.load()) return false;
  auto* task = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);
  return true;
}

}  // namespace qv::rtc::ice
