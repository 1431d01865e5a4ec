#pragma once
// The startup sequence of ui-server.
#include "base/error.h"
#include "http/tls.h"

namespace uiserver {

// Resolves the options, answers the one-shot modes (generate-config, then
// version), sets up the logger and takes one of two roads by the real user
// ID: as root it starts the program again as option user:group, handing over
// the local certificate and key as descriptors 3 and 4, and returns the
// child's outcome; as anyone else it applies the stored overrides, loads the
// local certificate (a failure is only a warning), creates the certificate
// store and returns what serve returns. Errors: those of option parsing,
// "failed to get uid:gid, <lookup error>", the child's outcome, serve's.
base::Result<> run(int argc, char** argv);

// The local certificate's TLS configuration: the key pair from the files of
// options cert and key (read through priv::ReadFile with descriptors 3 and
// 4), TLS 1.3 at least, ALPN "h2" then "http/1.1". Errors: "failed to load
// TLS cert: <cause>", "failed to load TLS key: <cause>", "failed to create
// TLS key pair: <cause>".
base::Result<http::TlsContext> loadLocalCert();

}  // namespace uiserver
