// Typed getters of ui-server's options: one lookup on first use, then a
// shared lock of the record per call.
#include "args/getters.h"

#include <cstdlib>

#include "args/arg.h"
#include "log/log.h"

namespace args {

namespace {
// The registry is fixed before any getter runs; a getter without its record
// is a programming error that must not pass unnoticed.
const Arg& uiArg(const char* name) {
  // A null result is logged and ends the process, so each getter below either holds a valid
  // reference or never returns.
  const Arg* a = findArg(ds::ComponentUIServer, name);
  if (a == nullptr) {
    ulog::ErrorSync("option {} is not registered", name);
    std::abort();
  }
  return *a;
}
}  // namespace

std::string GetHTTPHost() {
  // The static reference is bound once, on the first call, and C++ makes that initialisation
  // thread-safe; later calls skip the lookup and read whatever value the record holds at that
  // moment.
  static const Arg& a = uiArg("http-host");
  return a.readText();
}
int64_t GetHTTPPort() {
  static const Arg& a = uiArg("http-port");
  return a.readInt();
}
bool GetTLS() {
  static const Arg& a = uiArg("tls");
  return a.readBool();
}
std::string GetTLSCert() {
  static const Arg& a = uiArg("cert");
  return a.readText();
}
std::string GetTLSKey() {
  static const Arg& a = uiArg("key");
  return a.readText();
}
std::string GetTrustedProxyCIDRs() {
  static const Arg& a = uiArg("trusted-proxy-cidrs");
  return a.readText();
}
std::string GetTrustedOrigins() {
  static const Arg& a = uiArg("trusted-origins");
  return a.readText();
}
bool GetHSTS() {
  static const Arg& a = uiArg("hsts");
  return a.readBool();
}
std::string GetCSP() {
  // Also read by the csp set hook, which may rewrite a deprecated true or false; calls made after
  // that hook see the rewritten value.
  static const Arg& a = uiArg("csp");
  return a.readText();
}
std::string GetXFrameOptions() {
  // The x-frame-options set hook reads through this getter to detect the deprecated true and false
  // forms.
  static const Arg& a = uiArg("x-frame-options");
  return a.readText();
}
base::Duration GetReadTimeout() {
  static const Arg& a = uiArg("read-timeout");
  return a.readDuration();
}
base::Duration GetWriteTimeout() {
  static const Arg& a = uiArg("write-timeout");
  return a.readDuration();
}
bool GetUIRequestLog() {
  // The string passed to uiArg is the only link to the record; renaming the option means changing
  // it here, or the first call aborts.
  static const Arg& a = uiArg("request-log");
  return a.readBool();
}
std::string GetStaticPath() {
  static const Arg& a = uiArg("static-path");
  return a.readText();
}
std::string GetIndexFile() {
  static const Arg& a = uiArg("index-file");
  return a.readText();
}
bool GetCompress() {
  static const Arg& a = uiArg("compress");
  return a.readBool();
}
base::Duration GetCache() {
  static const Arg& a = uiArg("cache");
  return a.readDuration();
}
std::string GetAPIHosts() {
  static const Arg& a = uiArg("api-hosts");
  return a.readText();
}
bool GetAPITLSInsecure() {
  static const Arg& a = uiArg("api-tls-allow-insecure");
  return a.readBool();
}
bool GetSecureCookies() {
  static const Arg& a = uiArg("secure-cookies");
  return a.readBool();
}
std::string GetCookieDomain() {
  static const Arg& a = uiArg("cookie-domain");
  return a.readText();
}
std::string GetBrowserSecExclusions() {
  static const Arg& a = uiArg("browser-security-exclusions");
  return a.readText();
}
std::string GetSSOOrgHosts() {
  // SSOOrgForHost calls this on every lookup and reparses the whole mapping text each time.
  static const Arg& a = uiArg("sso-org-hosts");
  return a.readText();
}
bool GetEnableNats() {
  static const Arg& a = uiArg("enable-nats");
  return a.readBool();
}
int64_t GetUIHTTPSPort() {
  static const Arg& a = uiArg("https-port");
  return a.readInt();
}
std::string GetUIServerBaseDir() {
  static const Arg& a = uiArg("base-dir");
  return a.readText();
}
std::string GetNatsServer() {
  static const Arg& a = uiArg("nats-server");
  return a.readText();
}
std::string GetNatsToken() {
  static const Arg& a = uiArg("nats-token");
  return a.readText();
}
std::string GetNatsCA() {
  static const Arg& a = uiArg("nats-ca");
  return a.readText();
}
std::string GetNatsClientCert() {
  static const Arg& a = uiArg("nats-client-cert");
  return a.readText();
}
std::string GetNatsClientKey() {
  static const Arg& a = uiArg("nats-client-key");
  return a.readText();
}
bool GetNatsInsecureTLS() {
  static const Arg& a = uiArg("nats-insecure-tls");
  return a.readBool();
}
base::Duration GetNatsTimeout() {
  static const Arg& a = uiArg("nats-timeout");
  return a.readDuration();
}
base::Duration GetNatsReconnectTime() {
  static const Arg& a = uiArg("nats-reconnect-time");
  return a.readDuration();
}
base::Duration GetNatsPingInterval() {
  static const Arg& a = uiArg("nats-ping-interval");
  return a.readDuration();
}
int64_t GetNatsPingOuts() {
  static const Arg& a = uiArg("nats-ping-outs");
  return a.readInt();
}
base::Duration GetCompileTimeout() {
  static const Arg& a = uiArg("compile-timeout");
  return a.readDuration();
}
std::string GetUser() {
  static const Arg& a = uiArg("user");
  return a.readText();
}
std::string GetGroup() {
  static const Arg& a = uiArg("group");
  return a.readText();
}
std::string GetLog() {
  // The level text returned here is the option whose candidates the log validate hook checks with
  // ulog::ValidLevel.
  static const Arg& a = uiArg("log");
  return a.readText();
}
bool GetLogTimestamp() {
  static const Arg& a = uiArg("log-timestamp");
  return a.readBool();
}
bool GetVersion() {
  // Each getter has its own static binding, so an unregistered name aborts only when that
  // particular getter is first called.
  static const Arg& a = uiArg("version");
  return a.readBool();
}
bool GetGenConfigFile() {
  static const Arg& a = uiArg("generate-config");
  return a.readBool();
}

}  // namespace args
