/*
 * Builds the immutable nodes behind Error and walks their cause chain, so that a fixed error is
 * still recognised after any number of Wrap calls.
 */
#include "server/platform/core/error.h"

namespace nvr {

Error::Error(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node_ = std::move(node);
}

Error Error::Fixed(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  // The node's own address serves as the identity. Copies of the node made by WithPayload keep
  // this value and so still match.
  node->identity = node.get();
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::Unowned(const Error& e) {
  // The aliasing constructor with an empty owner: a pointer with no control block.
  return Error(std::shared_ptr<const Node>(std::shared_ptr<const Node>(), e.node_.get()));
}

Error Error::Wrapping(std::string message, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->cause = std::make_shared<const Error>(cause);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

bool Error::Is(const Error& target) const {
  const void* want = target.node_->identity;
  // A target not made by Fixed has no identity. Without this check its null would equal that of
  // every other plain error.
  if (want == nullptr) return false;
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->identity == want) return true;
  }
  return false;
}

Error Wrap(std::string_view step, const Error& cause) {
  std::string msg;
  // The 2 is for the ": " between step and cause.
  msg.reserve(step.size() + 2 + cause.Message().size());
  msg.append(step).append(": ").append(cause.Message());
  return Error::Wrapping(std::move(msg), cause);
}

}  // namespace nvr
