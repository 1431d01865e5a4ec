#pragma once
// One bus connection and what the system does on it: publish, subscribe,
// request/reply with a reply subject the caller chooses, and typed
// subscriptions that decode each message into a record before the handler
// sees it.
//
// Threads: message handlers run on cnats' delivery threads, one thread per
// subscription, one message at a time in arrival order. A handler must not
// block for long and may only touch state that is safe to share.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nats/nats.h>

#include "base/duration.h"
#include "base/error.h"
#include "log/log.h"
#include "znats/options.h"
#include "znats/payload.h"

namespace znats {

// A message as delivered: subject, reply subject ("" when the sender wants no
// reply) and data.
struct Msg {
  std::string Subject;
  std::string Reply;
  std::string Data;
  // The server's "no responders" notice for a request nobody listens to.
  bool NoResponders = false;
};

using MsgHandler = std::function<void(const Msg&)>;

// An active subscription. Destroying it ends the subscription: no handler
// call starts after that (one may still be finishing on its thread).
class SubscriptionHandle {
 public:
  virtual ~SubscriptionHandle() = default;
  virtual base::Result<> Unsubscribe() = 0;
  virtual std::string subject() const = 0;
};
using Subscription = std::unique_ptr<SubscriptionHandle>;

struct Statistics {
  uint64_t InMsgs = 0;
  uint64_t OutMsgs = 0;
  uint64_t InBytes = 0;
  uint64_t OutBytes = 0;
  uint64_t Reconnects = 0;
};

// One bus connection. Every operation is safe to call from several threads.
class NatsHelper {
 public:
  virtual ~NatsHelper() = default;

  virtual void Close() = 0;
  // Waits at most 10 seconds for the server to confirm what was sent.
  virtual base::Result<> Flush() = 0;
  virtual bool IsConnected() = 0;
  virtual int64_t MaxPayload() = 0;
  // A new inbox under the client's standard prefix "_INBOX.".
  virtual std::string NewRespInbox() = 0;
  // Publishes `data` byte for byte, without a reply subject.
  virtual base::Result<> PublishBytes(std::string_view subject, std::string_view data) = 0;
  // Publishes `data` with `reply` as reply subject; a malformed reply subject
  // is refused.
  virtual base::Result<> PublishRequestBytes(std::string_view subject, std::string_view reply,
                                             std::string_view data) = 0;
  virtual base::Result<Subscription> Subscribe(std::string_view subject, MsgHandler handler) = 0;
  virtual base::Result<Subscription> QueueSubscribe(std::string_view subject, std::string_view queue,
                                                    MsgHandler handler) = 0;
  virtual std::vector<std::string> Servers() = 0;
  virtual Statistics Stats() = 0;

  // The first half of a request: subscribes to `reply` for one message,
  // which goes to `onReply` (on a cnats thread, at most once), then publishes
  // `data` to `subject` with that reply subject. The subscription ends when
  // the returned handle is destroyed. Errors: "error subscribing to reply
  // subject %s: %w", "error setting auto-unsubscribe on reply subject %s:
  // %w", and the publish error.
  virtual base::Result<Subscription> StartRequest(std::string_view subject, std::string_view reply,
                                                  std::string_view data, MsgHandler onReply) = 0;

  // A request with a reply subject of the caller's choice: StartRequest,
  // then wait at most `timeout` for the reply. Errors (all naming the reply
  // subject): those of StartRequest, "timeout waiting for reply on subject
  // %s", "no responders available for request on reply subject %s".
  base::Result<Msg> RequestMsg(std::string_view subject, std::string_view data, std::string_view reply,
                               base::Duration timeout);

  // Encodes `payload` (encodePayload) and publishes it.
  template <class P>
  base::Result<> Publish(std::string_view subject, const P& payload) {
    auto data = encodePayload(payload);
    if (!data) return base::Fail(data.error());
    return PublishBytes(subject, *data);
  }
  // Encodes, compresses with gzip and publishes.
  template <class P>
  base::Result<> PublishGzip(std::string_view subject, const P& payload) {
    auto data = encodeGzipPayload(payload);
    if (!data) return base::Fail(data.error());
    return PublishBytes(subject, *data);
  }
  template <class P>
  base::Result<> PublishRequest(std::string_view subject, std::string_view reply, const P& payload) {
    auto data = encodePayload(payload);
    if (!data) return base::Fail(data.error());
    return PublishRequestBytes(subject, reply, *data);
  }

  // Request/reply: the reply is stored whole in a Msg result; otherwise an
  // empty reply leaves `result` as it was and any other is gunzipped when
  // compressed and JSON-decoded into it. Errors: those of RequestMsg, "gzip
  // decompress reply on subject %s: %w", the JSON decoder's.
  template <class P, class T>
  base::Result<> Request(std::string_view subject, const P& payload, T& result, std::string_view reply,
                         base::Duration timeout) {
    auto data = encodePayload(payload);
    if (!data) return base::Fail(data.error());
    auto msg = RequestMsg(subject, *data, reply, timeout);
    if (!msg) return base::Fail(msg.error());
    if constexpr (std::is_same_v<T, Msg>) {
      result = std::move(*msg);
      return {};
    } else {
      return decodeReply(msg->Data, reply, result);
    }
  }
};

// A NatsHelper on a cnats connection, which it owns.
class NatsWrapper : public NatsHelper {
 public:
  // Takes ownership of `nc`; `events` is kept for the closed notice.
  NatsWrapper(natsConnection* nc, std::string name, std::shared_ptr<detail::EventLog> events);
  ~NatsWrapper() override;
  NatsWrapper(const NatsWrapper&) = delete;
  NatsWrapper& operator=(const NatsWrapper&) = delete;

  void Close() override;
  base::Result<> Flush() override;
  bool IsConnected() override;
  int64_t MaxPayload() override;
  std::string NewRespInbox() override;
  base::Result<> PublishBytes(std::string_view subject, std::string_view data) override;
  base::Result<> PublishRequestBytes(std::string_view subject, std::string_view reply,
                                     std::string_view data) override;
  base::Result<Subscription> Subscribe(std::string_view subject, MsgHandler handler) override;
  base::Result<Subscription> QueueSubscribe(std::string_view subject, std::string_view queue,
                                            MsgHandler handler) override;
  std::vector<std::string> Servers() override;
  Statistics Stats() override;
  base::Result<Subscription> StartRequest(std::string_view subject, std::string_view reply,
                                          std::string_view data, MsgHandler onReply) override;

  // The connection name given at connect ("ui-server-web1-4242").
  const std::string& name() const { return name_; }
  // The connection itself, for operations not wrapped here.
  natsConnection* Conn() const { return nc_; }

 private:
  natsConnection* nc_;
  std::string name_;
  std::shared_ptr<detail::EventLog> events_;
};

// Connects to the servers of `servers` (URLs or host:port pairs separated by
// ",", each optionally with "user:password@") with `opts`. Logs "Connected to
// NATS: %s" on success. Errors: "nats: no servers given", the client's
// connect error.
base::Result<std::unique_ptr<NatsWrapper>> Connect(std::string_view servers, ClientOptions opts);

// Typed subscriptions. The handler gets the message subject, its reply
// subject and the decoded payload; a message that can't be decoded is logged
// ("could not unmarshal JSON for subject %s into type %T: %v") and dropped.
template <class T>
using PayloadHandler = std::function<void(const std::string& subject, const std::string& reply, T payload)>;

template <class T>
base::Result<Subscription> SubscribePayload(NatsHelper& nc, const std::string& subject, PayloadHandler<T> handler) {
  ulog::Debug("subscribed to: {}", subject);
  return nc.Subscribe(subject, [subject, handler = std::move(handler)](const Msg& m) {
    auto v = decodePayload<T>(m.Data);
    if (!v) {
      ulog::Error("could not unmarshal JSON for subject {} into type {}: {}", subject, payloadTypeName<T>(),
                  v.error().message());
      return;
    }
    handler(m.Subject, m.Reply, std::move(*v));
  });
}

// A chain of typed subscriptions on one connection that stops subscribing at
// the first failure; the subscriptions made before it stay.
class Subscriber {
 public:
  explicit Subscriber(NatsHelper& nc) : nc_(&nc) {}

  template <class T>
  Subscriber& AddPayload(const std::string& subject, PayloadHandler<T> handler) {
    if (err_) return *this;
    auto sub = SubscribePayload<T>(*nc_, subject, std::move(handler));
    if (!sub) {
      err_ = sub.error();
      return *this;
    }
    subs_.push_back(std::move(*sub));
    return *this;
  }
  // The first error met, or none.
  base::Result<> Err() const {
    if (err_) return base::Fail(*err_);
    return {};
  }
  // The subscriptions made so far; they end when destroyed.
  std::vector<Subscription>& subscriptions() { return subs_; }

 private:
  NatsHelper* nc_;
  std::vector<Subscription> subs_;
  std::optional<base::Error> err_;
};

inline Subscriber NewSubscriber(NatsHelper& nc) { return Subscriber(nc); }

}  // namespace znats
