#include "znats/events.h"

#include "log/log.h"
#include "znats/options.h"

namespace znats::detail {

std::string connectedURL(natsConnection* nc) {
  char buf[1024] = {};
  if (natsConnection_GetConnectedUrl(nc, buf, sizeof buf) != NATS_OK) return {};
  return buf;
}

base::Result<> EventLog::install(natsOptions* opts) {
  natsStatus s = natsOptions_SetDisconnectedCB(opts, &EventLog::onDisconnected, this);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &EventLog::onReconnected, this);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, &EventLog::onClosed, this);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, &EventLog::onError, this);
  if (s != NATS_OK) return base::Fail("nats: event notices: " + natsErrorText(s));
  return {};
}

void EventLog::remember(natsConnection* nc) {
  std::string url = connectedURL(nc);
  if (url.empty()) return;
  std::lock_guard lock(mu_);
  lastURL_ = std::move(url);
}

std::string EventLog::lastURL() const {
  std::lock_guard lock(mu_);
  return lastURL_;
}

void EventLog::connected(natsConnection* nc) {
  {
    std::lock_guard lock(mu_);
    self_ = shared_from_this();
  }
  remember(nc);
  ulog::Info("Connected to NATS: {}", HidePassword(lastURL()));
}

void EventLog::release() {
  std::lock_guard lock(mu_);
  self_.reset();
}

void EventLog::onDisconnected(natsConnection* nc, void* closure) {
  // cnats also reports a disconnection when the application closes the
  // connection; that one carries no error and is not news.
  if (natsConnection_IsClosed(nc)) return;
  const char* text = nullptr;
  natsStatus s = natsConnection_GetLastError(nc, &text);
  std::string err = text != nullptr && *text != '\0' ? std::string(text)
                    : s != NATS_OK                   ? std::string(natsStatus_GetText(s))
                                                     : std::string("connection lost");
  (void)closure;
  ulog::Warning("Disconnected from NATS: {}", HidePassword(err));
}

void EventLog::onReconnected(natsConnection* nc, void* closure) {
  auto* self = static_cast<EventLog*>(closure);
  self->remember(nc);
  ulog::Info("Reconnected to NATS: {}", HidePassword(self->lastURL()));
}

void EventLog::onClosed(natsConnection* nc, void* closure) {
  auto* self = static_cast<EventLog*>(closure);
  const char* text = nullptr;
  natsStatus s = natsConnection_GetLastError(nc, &text);
  std::string err = text != nullptr && *text != '\0' ? std::string(text)
                    : s != NATS_OK                   ? std::string(natsStatus_GetText(s))
                                                     : std::string("(no error)");
  ulog::Warning("Closed connection to NATS: {} {}", HidePassword(self->lastURL()), HidePassword(err));
  // The last notice of this connection: drop the hold taken at connect. The
  // local copy keeps the object alive until this function has returned.
  std::shared_ptr<EventLog> keep;
  {
    std::lock_guard lock(self->mu_);
    keep = std::move(self->self_);
  }
}

void EventLog::onError(natsConnection* nc, natsSubscription* sub, natsStatus err, void* closure) {
  if (err == NATS_OK) return;
  // cnats reports some errors for the connection as a whole, without a
  // subscription.
  const char* subject = sub != nullptr ? natsSubscription_GetSubject(sub) : nullptr;
  ulog::Warning("NATS async error on subject {} {}", subject != nullptr ? subject : "(none)",
                natsStatus_GetText(err));
}

}  // namespace znats::detail
