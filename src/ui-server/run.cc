#include "ui-server/run.h"

#include <openssl/crypto.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "args/args.h"
#include "args/getters.h"
#include "base/text.h"
#include "build_info.h"  // generated
#include "log/log.h"
#include "priv/priv.h"
#include "ui-server/cert_store.h"
#include "ui-server/override_config.h"
#include "ui-server/serve.h"

namespace uiserver {

base::Result<http::TlsContext> loadLocalCert() {
  auto cert = priv::ReadFile(args::GetTLSCert(), 3);
  if (!cert) return base::Fail(base::Wrap("failed to load TLS cert", cert.error()));
  auto key = priv::ReadFile(args::GetTLSKey(), 4);
  if (!key) return base::Fail(base::Wrap("failed to load TLS key", key.error()));
  auto ctx = http::newKeyPairContext(*cert, *key);
  // The key's text is not left behind in freed memory.
  OPENSSL_cleanse(key->data(), key->size());
  if (!ctx) return base::Fail(base::Wrap("failed to create TLS key pair", ctx.error()));
  SSL_CTX_set_min_proto_version(ctx->get(), TLS1_3_VERSION);
  return *ctx;
}

// Every connection, upstream call and served file holds a descriptor, and the
// usual soft limit (1024) would cap the server at about a thousand browsers
// while the hard limit allows far more: serve with the hard limit.
static void raiseOpenFileLimit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t was = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    ulog::Warning("Cannot raise the open-file limit from {}: {}", was, std::strerror(errno));
  }
}

base::Result<> run(int argc, char** argv) {
  auto parsed = args::ParseFlags("ui-server", argc, argv);
  // What option parsing printed (the generated configuration, warnings about
  // legacy names) comes before any log line, which is written unbuffered.
  std::fflush(stdout);
  if (!parsed) return parsed;

  if (args::GetGenConfigFile()) return {};  // ParseFlags has printed it
  if (args::GetVersion()) {
    std::printf("Version:  %s\nRevision: %s\n", kVersion, kRevision);
    std::fflush(stdout);
    return {};
  }

  // Nothing is logged between these three calls.
  ulog::InitNewLogger(ulog::fdWriter(1), ulog::kError);
  ulog::SetLogLevel(ulog::GetLogLevelID(args::GetLog()));
  ulog::SetLogTimestamp(args::GetLogTimestamp());

  // Decided once: an override of tls, cert or key applied below does not
  // change whether this process loads the local certificate.
  bool localCert = args::GetTLS() && !args::GetTLSCert().empty() && !args::GetTLSKey().empty();

  if (localCert && getuid() == 0) {
    const std::string cert = args::GetTLSCert();
    struct stat st {};
    if (stat(cert.c_str(), &st) != 0) {
      ulog::Warning("No local certificate at {}, serving only certificates from the controller",
                    base::quote(cert));
      localCert = false;
    }
  }

  if (getuid() == 0) {
    auto ids = priv::GetUserGroup(args::GetUser(), args::GetGroup());
    if (!ids) {
      return base::Fail(base::Error::wrapping("failed to get uid:gid, " + ids.error().message(), ids.error()));
    }
    if (localCert) return priv::dropPriv(ids->uid, ids->gid, "", args::GetTLSCert(), args::GetTLSKey());
    return priv::dropPriv(ids->uid, ids->gid, "", "", "");
  }

  raiseOpenFileLimit();

  // After the local-certificate flag was decided (see above).
  loadConfigOnStartup();

  http::TlsContext local;
  if (localCert) {
    auto loaded = loadLocalCert();
    if (loaded) {
      local = std::move(*loaded);
    } else {
      ulog::Warning("Not using the local certificate: {}", loaded.error().message());
    }
  }
  certStore store(std::move(local));
  return serve(store);
}

}  // namespace uiserver
