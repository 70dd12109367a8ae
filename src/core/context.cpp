#include "core/context.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>

#include "core/clock.h"
#include "core/done_signal.h"

namespace qv {

const Error& ContextCanceled() {
  static const Error err = Error::New("context canceled");
  return err;
}

const Error& DeadlineExceeded() {
  static const Error err = Error::New("context deadline exceeded");
  return err;
}

struct Context::Node {
  using ParentLink = std::stop_callback<std::function<void()>>;

  Node(std::shared_ptr<Node> p, bool can_cancel, std::optional<WallTime> d)
      : parent(std::move(p)), cancellable(can_cancel), deadline(d) {}

  std::optional<Error> ErrNow() const {
    std::lock_guard lock(mu);
    return err;
  }

  void CancelWith(const Error& cause) {
    if (!cancellable) return;
    std::unique_ptr<Timer> stopped_timer;  // destroyed after the lock is released
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = cause;
      stopped_timer = std::move(timer);
    }
    // Err is set before anyone can see Done, so a woken waiter reads it.
    done.Close();
    stop.request_stop();  // runs the children's links, which cancel them
  }

  void SetTimer(std::unique_ptr<Timer> t) {
    std::lock_guard lock(mu);
    if (!err) timer = std::move(t);
    // Otherwise already done: t is stopped on return, after the lock.
  }

  const std::shared_ptr<Node> parent;
  const bool cancellable;
  const std::optional<WallTime> deadline;
  DoneSignal done;
  std::stop_source stop;
  mutable std::mutex mu;
  std::optional<Error> err;      // guarded by mu
  std::unique_ptr<Timer> timer;  // guarded by mu
  // Set once, before the node's context is handed out (WithValue).
  const ContextKey* key = nullptr;
  std::shared_ptr<const void> value;
  // Last, so that it is destroyed first and no parent cancellation can reach
  // a half-destroyed node.
  std::unique_ptr<ParentLink> parent_link;
};

Context::Context() : Context(Background()) {}

Context::Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}

Context Context::Background() {
  // Immutable and never done; shared by every Background().
  static const std::shared_ptr<Node>* const node =
      new std::shared_ptr<Node>(std::make_shared<Node>(nullptr, false, std::nullopt));
  return Context(*node);
}

void Context::Cancel() const { node_->CancelWith(ContextCanceled()); }

DoneSignal& Context::Done() const { return node_->done; }

std::stop_token Context::StopToken() const { return node_->stop.get_token(); }

bool Context::IsDone() const { return node_->done.IsClosed(); }

std::optional<Error> Context::Err() const { return node_->ErrNow(); }

std::optional<Context::WallTime> Context::Deadline() const { return node_->deadline; }

std::shared_ptr<const void> Context::Value(const ContextKey& key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == &key) return n->value;
  }
  return nullptr;
}

namespace {

std::optional<Context::WallTime> Earlier(std::optional<Context::WallTime> a,
                                         std::optional<Context::WallTime> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

std::shared_ptr<Context::Node> Context::MakeChild(const Context& parent,
                                                  std::optional<WallTime> deadline) {
  const std::shared_ptr<Node>& p = parent.node_;
  auto node = std::make_shared<Node>(p, true, Earlier(p->deadline, deadline));
  if (p->cancellable) {
    // Weak, so that a child its owner dropped is not kept alive by the
    // parent's stop state. The parent outlives the link: the child holds it.
    // If the parent is done already, the link cancels the child right here.
    std::weak_ptr<Node> weak = node;
    const Node* raw_parent = p.get();
    node->parent_link = std::make_unique<Node::ParentLink>(
        p->stop.get_token(), std::function<void()>([weak, raw_parent] {
          if (auto child = weak.lock()) child->CancelWith(*raw_parent->ErrNow());
        }));
  }
  return node;
}

Context WithCancel(const Context& parent) {
  return Context(Context::MakeChild(parent, std::nullopt));
}

Context WithValue(const Context& parent, const ContextKey& key, std::shared_ptr<const void> value) {
  std::shared_ptr<Context::Node> node = Context::MakeChild(parent, std::nullopt);
  node->key = &key;
  node->value = std::move(value);
  return Context(std::move(node));
}

Context WithDeadline(const Context& parent, Clock& clock, Context::WallTime deadline) {
  const std::optional<Context::WallTime> inherited = parent.Deadline();
  if (inherited && *inherited <= deadline) return WithCancel(parent);

  std::shared_ptr<Context::Node> node = Context::MakeChild(parent, deadline);
  const std::chrono::nanoseconds left = deadline - clock.Now();
  if (left <= std::chrono::nanoseconds::zero()) {
    node->CancelWith(DeadlineExceeded());
  } else {
    // Weak: a context dropped before its deadline is destroyed, stopping the
    // timer, rather than kept alive by it.
    std::weak_ptr<Context::Node> weak = node;
    node->SetTimer(clock.AfterFunc(left, [weak] {
      if (auto n = weak.lock()) n->CancelWith(DeadlineExceeded());
    }));
  }
  return Context(std::move(node));
}

Context WithTimeout(const Context& parent, Clock& clock, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, clock, clock.Now() + timeout);
}

}  // namespace qv
