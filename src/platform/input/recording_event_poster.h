// An EventPoster that records what it was asked to post, for the
// controller's tests. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/input/event_poster.h"

namespace qv::platform {

struct PostedEvent {
  enum class Kind { kKey, kType, kButton, kMove, kReleaseModifiers };
  Kind kind = Kind::kKey;
  std::uint32_t keysym = 0;  // kKey, kType
  bool down = false;         // kKey, kButton
  unsigned modifiers = 0;    // kKey: added modifiers
  unsigned button = 0;       // kButton
  int x = 0;                 // kMove
  int y = 0;

  friend bool operator==(const PostedEvent&, const PostedEvent&) = default;
};

std::string DescribePostedEvent(const PostedEvent& e);
// For test failure messages.
inline void PrintTo(const PostedEvent& e, std::ostream* os) { *os << DescribePostedEvent(e); }

class RecordingEventPoster final : public EventPoster {
 public:
  // Every later call fails with `text` (or succeeds again with nullopt).
  void FailWith(std::optional<std::string> text);
  void SetReady(bool ready);
  void SetModifiersDown(unsigned bits);
  // The pointer as the desktop would report it (moves update it too).
  void SetPointer(PointerLocation at);

  std::vector<PostedEvent> Take();  // returns and clears the record
  std::vector<PostedEvent> Events() const;
  int ready_calls() const;

  // EventPoster:
  bool Ready() override;
  Result<void> Key(std::uint32_t keysym, bool down, unsigned add_modifiers) override;
  Result<void> Type(std::uint32_t keysym) override;
  Result<void> Button(unsigned button, bool down) override;
  Result<void> MoveTo(int x, int y) override;
  Result<PointerLocation> Pointer() override;
  Result<unsigned> ModifiersDown() override;
  Result<void> ReleaseModifiers() override;

 private:
  Result<void> RecordLocked(PostedEvent e);

  mutable std::mutex mu_;
  std::vector<PostedEvent> events_;
  std::optional<std::string> failure_;
  bool ready_ = true;
  int ready_calls_ = 0;
  unsigned modifiers_ = 0;
  PointerLocation pointer_;
};

}  // namespace qv::platform
