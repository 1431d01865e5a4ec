/*
 * Connects to NATS through the cnats C library and adapts it to the NatsHelper interface. Subjects
 * are checked before they reach the protocol. Each subscription's handler lives in a heap box that
 * cnats passes back to onMsg and frees through the completion callback. StartRequest subscribes to
 * the reply subject for one message before it publishes, and RequestMsg waits on a shared one-slot
 * mailbox that the delivery thread fills. Connect turns a comma-separated server list into client
 * options and hands the resulting connection to a NatsWrapper, which owns and destroys it.
 */
#include "znats/client.h"

#include <fmt/format.h>

#include "base/text.h"
#include "znats/events.h"

namespace znats {

namespace {

// Deleter for unique_ptr, so a delivered message is destroyed on every way out of onMsg, including
// when the handler throws.
struct MsgFree {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};

// Maps a cnats status to an error kind so callers can tell timeouts and closed connections from
// other failures; with `what` = "x" the text becomes "nats: x: <cnats text>".
base::Error natsFailure(natsStatus s, std::string_view what = {}) {
  std::string text = natsErrorText(s);
  if (!what.empty()) text = fmt::format("{}: {}", what, text);
  base::ErrorKind kind = s == NATS_TIMEOUT                                      ? base::ErrorKind::Timeout
                         : s == NATS_CONNECTION_CLOSED || s == NATS_NOT_YET_CONNECTED ? base::ErrorKind::Closed
                                                                                      : base::ErrorKind::Generic;
  return base::Error("nats: " + text, kind);
}

// A subject or reply subject goes into a protocol line as it is: white
// space or control bytes in it would break (or forge) that line.
base::Result<> checkSubject(std::string_view subject, std::string_view what) {
  // Empty subjects are refused, and so is every byte up to and including space (NUL, tab, CR, LF)
  // plus DEL; bytes of 0x80 and above pass, so UTF-8 subjects are accepted.
  bool ok = !subject.empty();
  for (unsigned char c : subject) {
    if (c <= ' ' || c == 0x7f) ok = false;
  }
  if (!ok) return base::Fail(fmt::format("nats: invalid {} {}", what, base::quote(subject)), base::ErrorKind::Invalid);
  return {};
}

// Copies everything out of the cnats message so the Msg outlives it. Data is copied by its length,
// so NUL bytes in the payload are kept; a null field leaves its string empty.
Msg toMsg(natsMsg* m) {
  Msg out;
  if (const char* s = natsMsg_GetSubject(m)) out.Subject = s;
  if (const char* r = natsMsg_GetReply(m)) out.Reply = r;
  if (const char* d = natsMsg_GetData(m)) out.Data.assign(d, static_cast<size_t>(natsMsg_GetDataLength(m)));
  out.NoResponders = natsMsg_IsNoResponders(m);
  return out;
}

// The closure of one subscription. cnats may still be inside the handler when
// the subscription is destroyed, so the box is freed by the completion
// callback, which runs after the last handler call has returned.
struct SubBox {
  MsgHandler fn;
  std::string subject;
};

void onMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  std::unique_ptr<natsMsg, MsgFree> own(m);
  auto* box = static_cast<SubBox*>(closure);
  // Exceptions are caught and logged here so none of them unwinds into cnats' C delivery code; the
  // message is still freed by `own`.
  try {
    box->fn(toMsg(m));
  } catch (const std::exception& e) {
    ulog::Error("NATS message handler for subject {} failed: {}", box->subject, e.what());
  } catch (...) {
    ulog::Error("NATS message handler for subject {} failed", box->subject);
  }
}

void onComplete(void* closure) { delete static_cast<SubBox*>(closure); }

class CnatsSubscription : public SubscriptionHandle {
 public:
  CnatsSubscription(natsSubscription* sub, std::string subject) : sub_(sub), subject_(std::move(subject)) {}
  ~CnatsSubscription() override { natsSubscription_Destroy(sub_); }
  base::Result<> Unsubscribe() override {
    natsStatus s = natsSubscription_Unsubscribe(sub_);
    if (s != NATS_OK) return base::Fail(natsFailure(s));
    return {};
  }
  std::string subject() const override { return subject_; }
  natsSubscription* get() const { return sub_; }

 private:
  natsSubscription* sub_;
  std::string subject_;
};

// The subject and queue are copied into std::string for NUL-terminated C strings. An empty queue
// means a plain subscription; QueueSubscribe refuses an empty queue before calling this.
base::Result<std::unique_ptr<CnatsSubscription>> subscribeOn(natsConnection* nc, std::string_view subject,
                                                             std::string_view queue, MsgHandler handler) {
  if (auto r = checkSubject(subject, "subject"); !r) return base::Fail(r.error());
  std::string subj(subject);
  std::string q(queue);
  auto box = std::make_unique<SubBox>(SubBox{std::move(handler), subj});
  natsSubscription* raw = nullptr;
  natsStatus s = q.empty() ? natsConnection_Subscribe(&raw, nc, subj.c_str(), onMsg, box.get())
                           : natsConnection_QueueSubscribe(&raw, nc, subj.c_str(), q.c_str(), onMsg, box.get());
  // When subscribing fails no callback ever saw the box, so `box` still owns it and frees it on
  // this return.
  if (s != NATS_OK) return base::Fail(natsFailure(s));
  // The wrapper exists before the callback is set, so a failure below destroys the cnats
  // subscription when `sub` goes out of scope.
  auto sub = std::make_unique<CnatsSubscription>(raw, subj);
  s = natsSubscription_SetOnCompleteCB(raw, onComplete, box.get());
  // From here on the box belongs to the subscription. If the subscription
  // closed before the callback could be set, a handler call may still be
  // running, so the box is left alone rather than freed under it.
  box.release();
  if (s != NATS_OK) return base::Fail(natsFailure(s));
  return sub;
}

}  // namespace

base::Result<Msg> NatsHelper::RequestMsg(std::string_view subject, std::string_view data, std::string_view reply,
                                         base::Duration timeout) {
  // The one-slot queue between the delivery thread and this caller. A second
  // reply finds the slot taken and is dropped, so it never holds up delivery.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Msg> msg;
  };
  // Shared with the handler, so a reply that arrives after this function has timed out and
  // returned still writes into live memory.
  auto slot = std::make_shared<Slot>();
  auto sub = StartRequest(subject, reply, data, [slot](const Msg& m) {
    std::lock_guard lock(slot->mu);
    if (slot->msg) return;
    slot->msg = m;
    slot->cv.notify_all();
  });
  if (!sub) return base::Fail(sub.error());
  std::optional<Msg> got;
  {
    std::unique_lock lock(slot->mu);
    // The predicate covers a reply that arrived before the wait began and spurious wakeups. On
    // timeout, `sub` is destroyed on return, which ends the reply subscription.
    if (!slot->cv.wait_for(lock, timeout, [&] { return slot->msg.has_value(); })) {
      return base::Fail(fmt::format("timeout waiting for reply on subject {}", reply), base::ErrorKind::Timeout);
    }
    got = std::move(slot->msg);
  }
  if (got->NoResponders) {
    return base::Fail(fmt::format("no responders available for request on reply subject {}", reply),
                      base::ErrorKind::NotExist);
  }
  return std::move(*got);
}

NatsWrapper::NatsWrapper(natsConnection* nc, std::string name, std::shared_ptr<detail::EventLog> events)
    : nc_(nc), name_(std::move(name)), events_(std::move(events)) {}

NatsWrapper::~NatsWrapper() { natsConnection_Destroy(nc_); }

void NatsWrapper::Close() { natsConnection_Close(nc_); }

base::Result<> NatsWrapper::Flush() {
  // The timeout is in milliseconds: 10000 is the 10 seconds the interface promises.
  natsStatus s = natsConnection_FlushTimeout(nc_, 10000);
  if (s != NATS_OK) return base::Fail(natsFailure(s));
  return {};
}

bool NatsWrapper::IsConnected() { return natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED; }

int64_t NatsWrapper::MaxPayload() { return natsConnection_GetMaxPayload(nc_); }

std::string NatsWrapper::NewRespInbox() {
  natsInbox* inbox = nullptr;
  // An empty string signals that the inbox could not be created.
  if (natsInbox_Create(&inbox) != NATS_OK || inbox == nullptr) return {};
  std::string out(inbox);
  natsInbox_Destroy(inbox);
  return out;
}

base::Result<> NatsWrapper::PublishBytes(std::string_view subject, std::string_view data) {
  if (auto r = checkSubject(subject, "subject"); !r) return r;
  std::string subj(subject);
  // The length is narrowed to int for the C API.
  natsStatus s = natsConnection_Publish(nc_, subj.c_str(), data.data(), static_cast<int>(data.size()));
  if (s != NATS_OK) return base::Fail(natsFailure(s));
  return {};
}

base::Result<> NatsWrapper::PublishRequestBytes(std::string_view subject, std::string_view reply,
                                                std::string_view data) {
  if (auto r = checkSubject(subject, "subject"); !r) return r;
  if (auto r = checkSubject(reply, "reply subject"); !r) return r;
  std::string subj(subject);
  std::string rep(reply);
  natsStatus s =
      natsConnection_PublishRequest(nc_, subj.c_str(), rep.c_str(), data.data(), static_cast<int>(data.size()));
  if (s != NATS_OK) return base::Fail(natsFailure(s));
  return {};
}

base::Result<Subscription> NatsWrapper::Subscribe(std::string_view subject, MsgHandler handler) {
  auto sub = subscribeOn(nc_, subject, {}, std::move(handler));
  if (!sub) return base::Fail(sub.error());
  return Subscription(std::move(*sub));
}

base::Result<Subscription> NatsWrapper::QueueSubscribe(std::string_view subject, std::string_view queue,
                                                       MsgHandler handler) {
  // Checked here because subscribeOn would treat an empty queue as a plain subscription.
  if (auto r = checkSubject(queue, "queue group"); !r) return base::Fail(r.error());
  auto sub = subscribeOn(nc_, subject, queue, std::move(handler));
  if (!sub) return base::Fail(sub.error());
  return Subscription(std::move(*sub));
}

std::vector<std::string> NatsWrapper::Servers() {
  char** servers = nullptr;
  int count = 0;
  std::vector<std::string> out;
  // Gives an empty list on failure. On success cnats hands over the strings and the array, so each
  // string is freed after it is copied, then the array.
  if (natsConnection_GetServers(nc_, &servers, &count) != NATS_OK) return out;
  for (int i = 0; i < count; ++i) {
    out.emplace_back(servers[i]);
    free(servers[i]);
  }
  free(servers);
  return out;
}

Statistics NatsWrapper::Stats() {
  Statistics out;
  natsStatistics* st = nullptr;
  // All counters stay 0 when the statistics cannot be created or read.
  if (natsStatistics_Create(&st) != NATS_OK) return out;
  if (natsConnection_GetStats(nc_, st) == NATS_OK) {
    natsStatistics_GetCounts(st, &out.InMsgs, &out.InBytes, &out.OutMsgs, &out.OutBytes, &out.Reconnects);
  }
  natsStatistics_Destroy(st);
  return out;
}

base::Result<Subscription> NatsWrapper::StartRequest(std::string_view subject, std::string_view reply,
                                                     std::string_view data, MsgHandler onReply) {
  // Subscribing before publishing means a reply that comes back at once is not missed.
  auto sub = subscribeOn(nc_, reply, {}, std::move(onReply));
  if (!sub) {
    return base::Fail(base::Wrap(fmt::format("error subscribing to reply subject {}", reply), sub.error()));
  }
  // The completion callback is set (in subscribeOn) before this, since the
  // subscription may go away as soon as its one message has arrived.
  if (natsStatus s = natsSubscription_AutoUnsubscribe((*sub)->get(), 1); s != NATS_OK) {
    return base::Fail(
        base::Wrap(fmt::format("error setting auto-unsubscribe on reply subject {}", reply), natsFailure(s)));
  }
  // When the publish fails, the subscription is destroyed on return, so no reply subject stays
  // subscribed.
  if (auto r = PublishRequestBytes(subject, reply, data); !r) return base::Fail(r.error());
  return Subscription(std::move(*sub));
}

base::Result<std::unique_ptr<NatsWrapper>> Connect(std::string_view servers, ClientOptions opts) {
  std::vector<std::string> urls;
  // Entries are trimmed and empty ones skipped: " a , ,b" gives "a" and "b".
  for (std::string_view part : base::split(servers, ',')) {
    part = base::trimSpace(part);
    if (!part.empty()) urls.emplace_back(part);
  }
  // As every other component does: no server named means the local default.
  if (urls.empty()) urls.emplace_back("nats://127.0.0.1:4222");
  // The pointers point into `urls`, which stays alive while natsOptions_SetServers uses them.
  std::vector<const char*> ptrs;
  for (const auto& u : urls) ptrs.push_back(u.c_str());
  if (natsStatus s = natsOptions_SetServers(opts.opts.get(), ptrs.data(), static_cast<int>(ptrs.size()));
      s != NATS_OK) {
    // The server list and the connect error text are both passed through HidePassword before they
    // go into a message, since entries may carry "user:password@".
    return base::Fail(base::Error("nats: invalid server list " + base::quote(HidePassword(servers)) + ": " +
                                  natsErrorText(s), base::ErrorKind::Invalid));
  }
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_Connect(&nc, opts.opts.get());
  if (s != NATS_OK) {
    std::string text = natsErrorText(s);
    return base::Fail(base::Error("nats: " + HidePassword(text),
                                  s == NATS_TIMEOUT ? base::ErrorKind::Timeout : base::ErrorKind::Generic));
  }
  // The event log is told about the new connection before ownership passes to the wrapper, which
  // keeps `events` as well.
  opts.events->connected(nc);
  return std::make_unique<NatsWrapper>(nc, std::move(opts.name), std::move(opts.events));
}

}  // namespace znats
