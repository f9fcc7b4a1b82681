#pragma once

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace nvr {

// An error value: a message, an optional wrapped cause, an optional identity
// for fixed errors compared with Is(), and an optional payload (an HTTP status,
// an RTSP status, ...). Copies share one immutable node.
class Error {
 public:
  explicit Error(std::string message);

  // A fixed error: Is(err, ErrX) is true for it and for everything wrapping it.
  static Error Fixed(std::string message);
  // The same error without a share in it: copying it touches no reference
  // count, which threads that copy one error at a high rate would otherwise
  // all write. `e` must outlive every copy (a fixed error at namespace scope).
  static Error Unowned(const Error& e);

  // An error whose text is `message` and whose cause stays testable with Is().
  // Wrap() is the usual "step: cause" form.
  static Error Wrapping(std::string message, const Error& cause);

  // The same error carrying `payload`; Payload<T>() finds it anywhere in the chain.
  template <class T>
  Error WithPayload(T payload) const {
    Error e = *this;
    auto node = std::make_shared<Node>(*node_);
    node->payload = std::move(payload);
    e.node_ = std::move(node);
    return e;
  }

  const std::string& Message() const { return node_->message; }
  const Error* Cause() const { return node_->cause.get(); }

  // True when this error or any error it wraps is `target` (a Fixed error).
  bool Is(const Error& target) const;

  template <class T>
  const T* Payload() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const T* p = std::any_cast<T>(&e->node_->payload)) return p;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    const void* identity = nullptr;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// "step: cause"
Error Wrap(std::string_view step, const Error& cause);

// An error from format arguments, like fmt::format.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// A value or an Error, which the caller must look at: GCC 12's std::expected is
// not [[nodiscard]]. Everything else is std::expected's (the monadic
// operations give back a plain std::expected, which converts back).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.Message(); }

}  // namespace nvr

template <>
struct fmt::formatter<nvr::Error> : fmt::formatter<std::string_view> {
  auto format(const nvr::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
