#include "ui-server/event.h"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace uiserver {

namespace asio = boost::asio;

// A channel that never carries a value: closing it completes every pending
// receive with an error, and every later one at once.
struct asyncEvent::impl {
  explicit impl(asio::any_io_executor ex) : ch(std::move(ex), 0) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
  std::atomic<bool> fired{false};
};

asyncEvent::asyncEvent(asio::any_io_executor ex) : impl_(std::make_unique<impl>(std::move(ex))) {}
asyncEvent::~asyncEvent() = default;

void asyncEvent::fire() {
  if (impl_->fired.exchange(true)) return;
  impl_->ch.close();
}

bool asyncEvent::fired() const { return impl_->fired.load(); }

asio::awaitable<void> asyncEvent::wait() {
  if (fired()) co_return;
  co_await impl_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace uiserver
