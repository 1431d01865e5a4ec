#pragma once
// A one-shot event that any number of coroutines can wait for: the shutdown
// context that serve hands to long-running tasks (cancelled by the first
// SIGINT or SIGTERM), and the completion signal such a task hands back
// (closed when it has finished).
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace uiserver {

class asyncEvent {
 public:
  explicit asyncEvent(boost::asio::any_io_executor ex);
  ~asyncEvent();
  asyncEvent(const asyncEvent&) = delete;
  asyncEvent& operator=(const asyncEvent&) = delete;

  // Fires the event: every waiter resumes, and later waits complete at once.
  // Thread-safe; firing again does nothing.
  void fire();
  bool fired() const;
  // Completes when the event has fired (at once when it already has), or
  // when the awaiting coroutine is cancelled.
  boost::asio::awaitable<void> wait();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

using shutdownContext = asyncEvent;
using completionQueue = asyncEvent;

}  // namespace uiserver
