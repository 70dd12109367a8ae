// The CLIPBOARD selection of an X server as a Pasteboard. A hidden window of
// ours on a connection of its own, served by one thread: it owns the
// selection while our text is on it and answers conversion requests for
// TARGETS, TIMESTAMP, UTF8_STRING, text/plain;charset=utf-8 and our marker
// types, sending large text by INCR; it reads other owners' text by
// conversion (INCR too), each step bounded by a deadline so an owner that
// never answers or vanishes mid-transfer costs at most that long; and it
// raises the change count on every XFixes selection-owner notification
// that is not our own write.
//
// Every Pasteboard call is handed to the thread and waited for; calls are
// served one at a time. The change listener runs on the thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/clipboard/pasteboard.h"

namespace qv::platform {

struct X11PasteboardOptions {
  // How long an owner may take to answer one conversion, and to deliver
  // each chunk of an incremental transfer.
  std::chrono::milliseconds reply_timeout{1000};
  // Text above this many bytes is served incrementally, in pieces of
  // incr_chunk bytes; a requestor that takes no piece for serve_timeout is
  // dropped.
  std::size_t incr_threshold = 256 * 1024;
  std::size_t incr_chunk = 64 * 1024;
  std::chrono::milliseconds serve_timeout{5000};
};

class X11Pasteboard final : public Pasteboard {
 public:
  // Opens `display` ($DISPLAY when empty). Fails without XFixes.
  static Result<std::unique_ptr<X11Pasteboard>> Open(const std::string& display = "",
                                                     X11PasteboardOptions options = {});
  ~X11Pasteboard() override;
  X11Pasteboard(const X11Pasteboard&) = delete;
  X11Pasteboard& operator=(const X11Pasteboard&) = delete;

  // Pasteboard:
  std::int64_t ChangeCount() override;
  int ClearIfUnchanged(std::int64_t expected) override;
  int HasContent() override;
  int HasPrivate() override;
  int HasType(std::string_view type) override;
  int ReadText(std::string& out, bool& truncated, std::size_t limit) override;
  std::int64_t WriteConcealed(std::string_view utf8) override;
  int WriteText(std::string_view utf8, bool& marker_failed) override;
  std::uint64_t AddChangeListener(std::function<void()> listener) override;
  void RemoveChangeListener(std::uint64_t id) override;

  struct State;

 private:
  explicit X11Pasteboard(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace qv::platform
