// Whether this session may capture audio now. Only the always-active
// StaticGate exists: nothing in this host sets a gate inactive yet.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace qv::audiohost {

struct GateState {
  bool active = true;
  std::string reason{};
  bool operator==(const GateState&) const = default;
};

class Gate {
 public:
  virtual ~Gate() = default;
  virtual GateState State() = 0;
  // The one listener of changes, called outside the gate's lock; replaces an
  // earlier one.
  virtual void OnChanged(std::function<void()> listener) = 0;
  virtual void Close() = 0;
};

// A gate whose state is set by hand. Thread-safe.
class StaticGate final : public Gate {
 public:
  explicit StaticGate(GateState initial = {}) : state_(std::move(initial)) {}
  void Set(GateState s);
  GateState State() override;
  void OnChanged(std::function<void()> listener) override;
  void Close() override {}

 private:
  std::mutex mu_;
  GateState state_;                 // guarded by mu_
  std::function<void()> listener_;  // guarded by mu_
};

}  // namespace qv::audiohost
