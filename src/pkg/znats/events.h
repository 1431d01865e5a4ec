#pragma once
// The connection's event notices: connected, reconnected, disconnected,
// closed and asynchronous errors, logged with passwords hidden.
//
// cnats calls these from its own threads, also after the connection object
// has been destroyed (the closed notice is queued by the close itself). The
// EventLog therefore keeps itself alive from a successful connect until the
// closed notice, the last one cnats sends for a connection.
#include <memory>
#include <mutex>
#include <string>

#include <nats/nats.h>

#include "base/error.h"

namespace znats::detail {

class EventLog : public std::enable_shared_from_this<EventLog> {
 public:
  // Registers the callbacks on `opts` with this object as their closure.
  base::Result<> install(natsOptions* opts);
  // Called once the connection is up: logs the connected line and holds this
  // object until the closed notice.
  void connected(natsConnection* nc);
  // Forgets the self-hold when no closed notice will come (never connected).
  void release();

  std::string lastURL() const;

 private:
  static void onDisconnected(natsConnection* nc, void* closure);
  static void onReconnected(natsConnection* nc, void* closure);
  static void onClosed(natsConnection* nc, void* closure);
  static void onError(natsConnection* nc, natsSubscription* sub, natsStatus err, void* closure);

  void remember(natsConnection* nc);

  mutable std::mutex mu_;
  std::string lastURL_;
  std::shared_ptr<EventLog> self_;
};

// The URL of the server `nc` is connected to, "" when none.
std::string connectedURL(natsConnection* nc);

}  // namespace znats::detail
