// Cancellation that flows from a parent operation to its children.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/error.h"

namespace qv {

class Clock;
class DoneSignal;

// The key of a value that contexts carry (WithValue). Keys are compared by
// address, so a package that keeps its key in its own source file is the only
// one that can set or read that value.
struct ContextKey {
  const char* name;  // for people reading a debugger, never compared
};

// Err() of a context cancelled by Cancel(): "context canceled".
const Error& ContextCanceled();
// Err() of a context whose deadline passed: "context deadline exceeded".
const Error& DeadlineExceeded();

// A cancellation scope: done when cancelled, when its deadline passes, or when
// its parent is done (with the parent's error). Cancelling a child leaves the
// parent alone. A Context is a cheap handle: copies share one scope, and all
// methods are thread-safe. Children hold their parents, not the reverse, so a
// dropped child costs its parent nothing.
class Context {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  // Never done; Cancel on it does nothing.
  static Context Background();

  // Background.
  Context();

  // Makes it done with ContextCanceled(), unless it is done already. Stops its
  // deadline timer.
  void Cancel() const;

  // Closed once it is done. Lives as long as any copy of this context.
  DoneSignal& Done() const;
  // Stopped once it is done; for loops and waits that take a std::stop_token.
  std::stop_token StopToken() const;
  bool IsDone() const;

  // nullopt while not done; then ContextCanceled() or DeadlineExceeded()
  // (compare with Is or SameAs), the first cause that happened.
  std::optional<Error> Err() const;

  // The earliest deadline of this context and its ancestors, in wall time.
  std::optional<WallTime> Deadline() const;

  // What the nearest WithValue for `key` on this context or its ancestors
  // carries; null when none does. The caller knows the value's type.
  std::shared_ptr<const void> Value(const ContextKey& key) const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<Node> node);
  static std::shared_ptr<Node> MakeChild(const Context& parent, std::optional<WallTime> deadline);
  friend Context WithCancel(const Context& parent);
  friend Context WithDeadline(const Context& parent, Clock& clock, WallTime deadline);
  friend Context WithValue(const Context& parent, const ContextKey& key,
                           std::shared_ptr<const void> value);

  std::shared_ptr<Node> node_;
};

// A child that is done when Cancel is called on it or when parent is done.
Context WithCancel(const Context& parent);

// As WithCancel, also carrying `value` under `key` for the child and its
// descendants; a nearer WithValue for the same key hides it from them.
Context WithValue(const Context& parent, const ContextKey& key, std::shared_ptr<const void> value);

// As WithCancel, also done with DeadlineExceeded() when `clock` reaches
// `deadline`. The deadline is turned into a monotonic delay when the context is
// made, so a later jump of the wall clock does not move it. A parent's earlier
// deadline wins, as it will end the child first anyway.
Context WithDeadline(const Context& parent, Clock& clock, Context::WallTime deadline);

// WithDeadline at clock.Now() + timeout.
Context WithTimeout(const Context& parent, Clock& clock, std::chrono::nanoseconds timeout);

}  // namespace qv
