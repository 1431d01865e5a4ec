#pragma once
// Connection options shared by every component: connection name, TLS roots
// and client certificate, token, time limits, reconnection without limit,
// pings, the inbox prefix and the event notices that log the connection's
// life (with passwords in server URLs hidden).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nats/nats.h>

#include "base/duration.h"
#include "base/error.h"

namespace znats {

struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
using OptionsPtr = std::unique_ptr<natsOptions, OptionsDeleter>;

namespace detail {
class EventLog;
}

// What ClientOpts builds: the client options to connect with, the connection
// name, and the state of the event notices (which must outlive the
// connection; Connect takes care of that).
struct ClientOptions {
  OptionsPtr opts;
  std::string name;
  std::shared_ptr<detail::EventLog> events;
};

// Builds the connection options. Checked first, in this order: a zero
// reconnect wait ("time between reconnects cannot be 0"), a zero ping
// interval ("ping interval cannot be 0"), a zero connect timeout ("connect
// timeout cannot be 0"); negative values are refused the same way ("... cannot
// be negative"). Then the TLS material: an unreadable CA file gives "nats:
// error loading or parsing rootCA file: %w", one without a certificate "nats:
// failed to parse root certificate from %q"; an unreadable or unusable client
// certificate or key "nats: error loading client certificate: %w". A CA file,
// a client certificate or the insecure flag require TLS (1.2 or later); the
// insecure flag skips the verification of the server's certificate.
base::Result<ClientOptions> ClientOpts(base::Duration connectTimeout, base::Duration reconnectWait,
                                       base::Duration pingInterval, const std::string& caFile,
                                       const std::string& certFile, const std::string& keyFile,
                                       const std::string& token, const std::string& baseName,
                                       bool insecureTLS, int64_t pingOuts);

// "<base>-<host>-<pid>", or "<base>-<pid>" when the host name can't be read.
std::string connectionName(std::string_view base, std::string_view host, int64_t pid);

// The text with the password of every "user:password@" replaced by
// "[hidden]", for each comma-separated part; trailing commas dropped.
std::string HidePassword(std::string_view text);

// The text of a cnats failure: the library's detailed text of the last error
// on this thread when there is one, else the status text.
std::string natsErrorText(natsStatus s);

}  // namespace znats
