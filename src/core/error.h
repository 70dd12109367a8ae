// Errors as values.
//
// An Error carries its exact text and, optionally, the errors it wraps. A
// fixed error (made once with Error::New and kept, usually as a function-local
// static behind an accessor) has an identity: Is(err, fixed) holds for the
// fixed error itself and for every error that wraps it, through any depth of
// wrapping and through joins. Copies share one immutable node, so passing an
// Error around is cheap and thread-safe.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace qv {

class Error {
 public:
  // A new error with its own identity.
  static Error New(std::string text);

  // An error with `text` that wraps `causes`: it is Is() each of them. This is
  // what a "%w" format builds (see Errorf in format.h); one cause for a single
  // "%w", two for "%w: %w".
  static Error Wrap(std::string text, std::vector<Error> causes);

  // The errors joined: text is each one's text separated by line feeds; Is()
  // holds for any of them. `errs` must not be empty.
  static Error Join(std::vector<Error> errs);

  // An error that carries a typed value, found again with As<T>().
  template <class T>
  static Error WithValue(std::string text, T value, std::vector<Error> causes = {}) {
    auto node = std::make_shared<Node>();
    node->text = std::move(text);
    node->causes = std::move(causes);
    node->value = std::make_shared<const T>(std::move(value));
    node->type = &typeid(T);
    return Error(std::move(node));
  }

  const std::string& Text() const { return node_->text; }
  const std::vector<Error>& Causes() const { return node_->causes; }

  // Identity, not text: two errors made separately with the same text differ.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> value;
    const std::type_info* type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  template <class T>
  friend const T* As(const Error& err);

  std::shared_ptr<const Node> node_;
};

// True when err is target, or wraps or joins it at any depth.
bool Is(const Error& err, const Error& target);

// The first value of type T carried by err or by an error it wraps, searched
// depth first in the order of wrapping; nullptr when there is none.
template <class T>
const T* As(const Error& err) {
  if (err.node_->type != nullptr && *err.node_->type == typeid(T)) {
    return static_cast<const T*>(err.node_->value.get());
  }
  for (const Error& cause : err.node_->causes) {
    if (const T* found = As<T>(cause)) return found;
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace qv
