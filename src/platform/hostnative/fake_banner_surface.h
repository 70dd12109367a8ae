// A window system for the banner's rules: monitors a test sets, windows that
// are seen unless the test covers them, and a log of what was done to them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/hostnative/banner.h"

namespace qv::platform {

class FakeBannerSurface final : public BannerSurface {
 public:
  struct Window {
    std::string text;
    std::string button;
    std::function<void()> clicked;
    std::uint32_t number = 0;
    std::optional<BannerRect> frame;  // where it was last placed
    int placed = 0;                   // how many times it was placed
    bool covered = false;
  };

  // What a test reads and changes; the overlay under test only goes through
  // the BannerSurface calls.
  std::vector<BannerRect> workareas;
  std::map<Handle, Window> open;  // by handle, in opening order
  std::vector<Handle> closed;     // in closing order
  std::uint32_t next_number = 100;

  // BannerSurface:
  std::vector<BannerRect> Workareas() override { return workareas; }
  Handle Open(std::string_view text, std::string_view button,
              std::function<void()> clicked) override {
    const Handle handle = next_handle_++;
    open[handle] = {.text = std::string(text),
                    .button = std::string(button),
                    .clicked = std::move(clicked),
                    .number = next_number++,
                    .frame = std::nullopt,
                    .placed = 0,
                    .covered = false};
    return handle;
  }
  void Place(Handle window, const BannerRect& frame) override {
    Window& w = open.at(window);
    w.frame = frame;
    ++w.placed;
    w.covered = false;  // placing raises it
  }
  void Close(Handle window) override {
    open.erase(window);
    closed.push_back(window);
  }
  std::uint32_t WindowNumber(Handle window) override {
    auto it = open.find(window);
    return it == open.end() ? 0 : it->second.number;
  }
  bool Seen(Handle window, const BannerRect& frame, std::span<const std::uint32_t>) override {
    auto it = open.find(window);
    return it != open.end() && it->second.frame == frame && !it->second.covered;
  }

 private:
  Handle next_handle_ = 1;
};

}  // namespace qv::platform
