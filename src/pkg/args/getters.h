#pragma once
// Typed getters of ui-server's options. Each reads the option's current value
// under the option's read lock, so call it at the moment the value is needed:
// an override applied later is then seen on the next call.
#include <cstdint>
#include <string>

#include "base/duration.h"

namespace args {

std::string GetHTTPHost();            // http-host
int64_t GetHTTPPort();                // http-port
bool GetTLS();                        // tls
std::string GetTLSCert();             // cert
std::string GetTLSKey();              // key
std::string GetTrustedProxyCIDRs();   // trusted-proxy-cidrs
std::string GetTrustedOrigins();      // trusted-origins
bool GetHSTS();                       // hsts
std::string GetCSP();                 // csp
std::string GetXFrameOptions();       // x-frame-options
base::Duration GetReadTimeout();      // read-timeout
base::Duration GetWriteTimeout();     // write-timeout
bool GetUIRequestLog();               // request-log
std::string GetStaticPath();          // static-path
std::string GetIndexFile();           // index-file
bool GetCompress();                   // compress
base::Duration GetCache();            // cache
std::string GetAPIHosts();            // api-hosts
bool GetAPITLSInsecure();             // api-tls-allow-insecure
bool GetSecureCookies();              // secure-cookies
std::string GetCookieDomain();        // cookie-domain
std::string GetBrowserSecExclusions();  // browser-security-exclusions
std::string GetSSOOrgHosts();         // sso-org-hosts
bool GetEnableNats();                 // enable-nats
int64_t GetUIHTTPSPort();             // https-port
std::string GetUIServerBaseDir();     // base-dir
std::string GetNatsServer();          // nats-server
std::string GetNatsToken();           // nats-token
std::string GetNatsCA();              // nats-ca
std::string GetNatsClientCert();      // nats-client-cert
std::string GetNatsClientKey();       // nats-client-key
bool GetNatsInsecureTLS();            // nats-insecure-tls
base::Duration GetNatsTimeout();      // nats-timeout
base::Duration GetNatsReconnectTime();  // nats-reconnect-time
base::Duration GetNatsPingInterval();   // nats-ping-interval
int64_t GetNatsPingOuts();            // nats-ping-outs
base::Duration GetCompileTimeout();   // compile-timeout
std::string GetUser();                // user
std::string GetGroup();               // group
std::string GetLog();                 // log
bool GetLogTimestamp();               // log-timestamp
bool GetVersion();                    // version
bool GetGenConfigFile();              // generate-config

}  // namespace args
