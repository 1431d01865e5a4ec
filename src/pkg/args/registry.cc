// The option records of ui-server and the registry tables.
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "args/arg.h"
#include "args/hooks.h"
#include "log/log.h"

namespace args {

using Kind = Value::Kind;

// The switch is chosen by the kind of Default, not of the incoming value, so the option's declared
// type decides what it accepts. Every numeric branch returns, so the exact-kind check and the
// error log below are reached only for other kinds such as text, bool or duration. For example, a
// text value given to a bool option logs "Invalid Type" with both type names and leaves val as it
// was.
void Arg::setVal(const Value& value) {
  // Takes the lock exclusively because val is written. readText, readInt, readBool, readDuration
  // and getConfigSetID take the same mutex shared.
  std::unique_lock lock(mutex);
  switch (Default.kind()) {
    case Kind::Int:
    case Kind::Int64:
      // Numeric options take any integer of their signedness and keep their
      // own kind; anything else leaves the value alone without a word.
      if (value.isSigned()) val = Default.kind() == Kind::Int ? Value::ofInt(value.asInt()) : Value::ofInt64(value.asInt());
      return;
    case Kind::Uint64:
      if (value.isUnsigned()) val = Value::ofUint64(value.asUint());
      return;
    case Kind::Float64:
      if (value.isFloat()) val = Value::ofFloat64(value.asFloat());
      return;
    default:
      break;
  }
  // Non-numeric kinds need an exact kind match, and then the whole Value is copied in.
  if (value.kind() == Default.kind()) {
    val = value;
    return;
  }
  ulog::Error("Invalid Type for {}, was: {} expected: {}", Name, value.typeName(), Default.typeName());
}

// Returns a copy made under the lock, so the caller keeps a consistent value even if setVal runs
// right after.
Value Arg::getVal() const {
  std::unique_lock lock(mutex);
  return val;
}

// From is taken by value and moved in, so the only work done under the lock is the move.
void Arg::setFrom(ds::FlagFromType from) {
  std::unique_lock lock(mutex);
  From = std::move(from);
}

ds::FlagFromType Arg::getFrom() const {
  std::unique_lock lock(mutex);
  return From;
}

void Arg::setConfigSetID(int64_t id) {
  std::unique_lock lock(mutex);
  ConfigSetID = id;
}

int64_t Arg::getConfigSetID() const {
  std::shared_lock lock(mutex);
  return ConfigSetID;
}

// The read helpers convert the current val through Value's accessors and hold the shared lock only
// for that conversion.
std::string Arg::readText() const {
  std::shared_lock lock(mutex);
  return val.asText();
}

int64_t Arg::readInt() const {
  std::shared_lock lock(mutex);
  return val.asInt();
}

bool Arg::readBool() const {
  std::shared_lock lock(mutex);
  return val.asBool();
}

base::Duration Arg::readDuration() const {
  std::shared_lock lock(mutex);
  return val.asDuration();
}

namespace {

// Writes all of s to fd, looping over partial writes. An interrupted call (EINTR) is retried. Any
// other error, or a write of zero bytes, ends the loop silently and the rest stays unwritten.
void writeFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// One row of the option table, aggregate-initialised by position. After the default come
// overridable, hide and skip in that order, and a row may stop after any of them so the rest stay
// false.
struct Option {
  const char* name;
  const char* descr;
  Value def;
  bool overridable = false;
  bool hide = false;
  bool skip = false;
};

// Short constructors keep each table row compact. seconds wraps a whole-second count as a
// Duration, for example seconds(168 * 3600) is the one-week cache default.
Value text(const char* s) { return Value::ofText(s); }
Value integer(int64_t v) { return Value::ofInt(v); }
Value boolean(bool v) { return Value::ofBool(v); }
Value seconds(int64_t s) { return Value::ofDuration(std::chrono::seconds(s)); }

// Fills the overridable slot of a row. Rows that need hide or skip spell out false for the slots
// before it, as nats-token and version do.
constexpr bool O = true;

// ui-server's options in list order: the order of the generated
// configuration file and of the checks at start.
std::vector<Option> uiServerOptions() {
  // Builds a fresh vector on every call; build consumes it once and moves each default out of it.
  return {
      {"http-host", "HTTP Server IP/host.", text("0.0.0.0")},
      {"http-port", "HTTP Server port.", integer(8002)},
      {"tls", "Use TLS for server.", boolean(false)},
      {"cert", "TLS public key for server.", text("server.crt")},
      {"key", "TLS private key for server.", text("server.key")},
      {"trusted-proxy-cidrs",
       "Comma-separated list of trusted proxy CIDRs (e.g. 10.0.0.0/8,192.168.0.0/16). When a request "
       "arrives from an address in this list, the client IP is taken from X-Forwarded-For (skipping "
       "addresses that are themselves trusted proxies). Empty (default) makes X-Forwarded-For fully "
       "untrusted.",
       text("")},
      {"trusted-origins",
       "Comma-separated list of trusted cross-origins (e.g. https://ui.example.com). Used both to "
       "allow unsafe (state-changing) requests past the CSRF check and as the CORS allowed-origins "
       "list.",
       text(""), O},
      {"hsts",
       "Enable the HTTP Strict-Transport-Security (HSTS) response header. Only honored by browsers "
       "over HTTPS.",
       boolean(false), O},
      {"csp", "Content-Security-Policy response header value. Set empty to disable the header.",
       text(kDefaultCSP), O},
      {"x-frame-options",
       "X-Frame-Options response header value, either deny or sameorigin. Set empty to disable the "
       "header and let the Content-Security-Policy frame-ancestors directive decide instead. Note "
       "that framing the UI from another origin also needs that origin in trusted-origins, since "
       "the authentication cookies are SameSite=Strict and the CSRF check rejects cross-site "
       "requests.",
       text("deny"), O},
      {"read-timeout",
       "Maximum duration for reading an entire HTTP request, including the body. 0s disables the "
       "timeout.",
       seconds(60)},
      {"write-timeout",
       "Maximum duration before timing out writes of the HTTP response. 0s disables the timeout.",
       seconds(60)},
      {"request-log", "Log every incoming HTTP request (method, host, URL and headers).",
       boolean(false), O},
      {"static-path", "Path to the directory containing the UI assets (index.html and friends).",
       text("/usr/share/zelkor-controller-ui/www/")},
      {"index-file", "Name of the SPA entry point within the static path.", text("index.html")},
      {"compress", "Serve precompressed .br/.gz assets when the client accepts them.", boolean(true),
       O},
      {"cache",
       "Browser cache TTL for static assets (Cache-Control max-age). 0s disables caching.",
       seconds(168 * 3600), O},
      {"api-hosts",
       "Comma-separated list of api-gw base URLs to proxy /api/ requests to (e.g. "
       "https://api-gw.example.com:8443).",
       text(""), O},
      {"api-tls-allow-insecure",
       "Allow insecure (unverified) TLS certificates when proxying to the api-gw.", boolean(false), O},
      {"secure-cookies",
       "Set the Secure flag on cookies. Keep enabled when TLS is terminated in front of ui-server.",
       boolean(true), O},
      {"cookie-domain", "Domain attribute for the auth cookies (empty means host-only).", text(""), O},
      {"browser-security-exclusions",
       "Comma-separated request paths excluded from authentication enforcement (non-browser "
       "clients, webhooks, public endpoints).",
       text(""), O},
      {"sso-org-hosts",
       "Comma-separated list of <host>=<organization> mappings, used by /sso to find the "
       "organization from the host the request came in on when no org query parameter is given "
       "(e.g. portal.example.com=acme,login.example.net=globex). Ports are ignored, hosts are "
       "matched case-insensitively.",
       text(""), O},
      {"enable-nats",
       "Connect to NATS to receive TLS certificates, configuration and ACME HTTP-01 challenges from "
       "the controller. Optional; without it the UI server runs standalone and serves only a "
       "certificate from cert/key.",
       boolean(false)},
      {"https-port",
       "HTTPS port to listen on. The listener runs whenever at least one certificate is available, "
       "either from the controller or from cert/key, and stops again when the last one is removed.",
       integer(8443)},
      {"base-dir",
       "Absolute path to base dir for generated files of the UI server (e.g. the config override "
       "file).",
       text("/var/lib/zelkor-controller/zelkor-controller-ui-server/")},
      {"certificates",
       "Comma-separated list of controller TLS certificate IDs to serve on https-port, selected per "
       "request via SNI. The first ID is used when SNI matches none of them. Certificates are pushed "
       "by pelrin and take precedence over cert/key.",
       text(""), O},
      {"nats-server", "host:port to the NATS server (user:pass@host:port).", text("localhost:4222")},
      {"nats-token", "NATS token for authentication.", text(""), false, true},
      {"nats-ca", "Use own CA certificate for NATS TLS connection.", text("")},
      {"nats-client-cert", "NATS client TLS certificate.", text("")},
      {"nats-client-key", "NATS client TLS key.", text("")},
      {"nats-insecure-tls", "NATS insecure TLS (Not for production).", boolean(false)},
      {"nats-timeout", "Timeout for sending messages over NATS.", seconds(10)},
      {"nats-reconnect-time", "Max time between each NATS connection retry.", seconds(5)},
      {"nats-ping-interval", "Time between pings towards NATS servers to identify connection problems.",
       seconds(2)},
      {"nats-ping-outs", "Number of missed pings before reconnecting to NATS servers.", integer(2)},
      {"compile-timeout", "Timeout for compilation of TPX. Increase for large TPX files.", seconds(60)},
      {"user", "User to run as.", text("zelkor-controller")},
      {"group", "Group to run as.", text("zelkor-controller")},
      {"log", "Loglevel, Valid: debug, info, warning, error, quiet.", text("warning"), O},
      {"log-timestamp", "Add timestamp to logs.", boolean(true), O},
      {"version", "Show version and exit.", boolean(false), false, false, true},
      {"config", "Configuration file.", text(""), false, false, true},
      {"generate-config", "Print configuration file with parameters.", boolean(false), false, false,
       true},
  };
}

// Fills the registry in order: empty per-component tables, ui-server's Arg records, a
// component-specific default, legacy and deprecated flag names, then the hooks and the allowEmpty
// flags. It is called once, from registry().
void build(Registry& r) {
  // Every component has a list; only ui-server's options are registered in
  // this program, the other components build theirs in their own.
  for (std::string_view c : {ds::ComponentAgent, ds::ComponentAPIGW, ds::ComponentPelrin,
                             ds::ComponentRouter, ds::ComponentUIServer}) {
    // operator[] default-constructs an empty list and an empty index for each component name.
    // Later lookups for these components then find an entry instead of a missing key.
    r.optionLists[std::string(c)];
    r.optionIndex[std::string(c)];
  }
  const std::string ui(ds::ComponentUIServer);
  // The returned temporary lives for the whole loop. Binding each row by non-const reference lets
  // its default be moved rather than copied.
  for (Option& o : uiServerOptions()) {
    // Each Arg is allocated on the heap, so its address stays fixed while records grows. The list
    // and the index hold plain pointers to it.
    auto a = std::make_unique<Arg>();
    a->Name = o.name;
    a->Descr = o.descr;
    a->shortDescr = a->Descr;
    a->Default = std::move(o.def);
    a->Overridable = o.overridable;
    a->hideValue = o.hide;
    a->skip = o.skip;
    // The raw pointer must be taken before the move below, which leaves a empty; records owns the
    // Arg. A repeated name would replace the index entry while the list kept both pointers.
    r.optionLists[ui].push_back(a.get());
    r.optionIndex[ui][a->Name] = a.get();
    r.records.push_back(std::move(a));
  }
  // This changes only what componentDefault returns. For ui-server's http-port it gives 8080,
  // while the Arg's own Default stays 8002 from the table.
  r.componentDefaults[ui]["http-port"] = Value::ofInt(8080);

  // Maps old ui-server flag names to current ones. Each entry is brace-initialised with the target
  // name and, for some, two booleans whose meaning lies with the legacy-flag type.
  // csrf-trusted-origins and cors-allowed-origins both lead to trusted-origins.
  auto& legacy = r.legacyFlags[ui];
  legacy["app-log-level"] = {"log"};
  legacy["app-static-path"] = {"static-path"};
  legacy["app-index-file"] = {"index-file"};
  legacy["app-compress"] = {"compress"};
  legacy["app-cache"] = {"cache"};
  legacy["app-request-log"] = {"request-log"};
  legacy["http-read-timeout"] = {"read-timeout"};
  legacy["http-write-timeout"] = {"write-timeout"};
  legacy["csrf-trusted-origins"] = {"trusted-origins", false, true};
  legacy["cors-allowed-origins"] = {"trusted-origins", false, true};
  legacy["csp-rules"] = {"csp"};
  legacy["api-timeout"] = {"compile-timeout"};
  legacy["no-tls"] = {"secure-cookies", true, false};
  // These old names get a default-constructed entry with no target, so the legacy table knows them
  // without naming any current option.
  for (const char* dropped : {"csrf", "csrf-secret", "csrf-cookie-ttl", "cookie-path",
                              "cookie-logged-in-name", "cookie-access-name", "cookie-refresh-name",
                              "hsts-max-age", "idp-https-redirect"}) {
    legacy[dropped] = {};
  }
  // Assigns the whole set, replacing anything already in it.
  r.deprecatedFlags = {"accounting", "tpxgroup-stats-filter", "agent-stats-filter",
                       "accounting-stats-filter", "accounting-stats-keys"};

  // Runs only after every record is listed and indexed, since it receives the whole registry.
  attachHooks(r);
  // Both names must already be indexed, as they are from the table above; operator[] on an unknown
  // name would add a null entry. These are the two options whose descriptions say an empty value
  // disables the header.
  r.optionIndex[ui]["csp"]->allowEmpty = true;
  r.optionIndex[ui]["x-frame-options"]->allowEmpty = true;
}

}  // namespace

// The lambda runs only on the first call. C++ initialises a function-local static once even when
// threads race, so findArg, componentDefault and every other caller reach the same instance.
Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry();  // lives until exit: getters run until the last moment
    build(*reg);
    return reg;
  }();
  return *r;
}

// Returns nullptr when either the component or the name is unknown. The components set up in build
// exist with empty indexes, so for them only the name decides.
Arg* findArg(std::string_view component, std::string_view name) {
  Registry& r = registry();
  auto c = r.optionIndex.find(component);
  if (c == r.optionIndex.end()) return nullptr;
  auto it = c->second.find(name);
  return it == c->second.end() ? nullptr : it->second;
}

// Looks up a component-specific override keyed by the Arg's name and otherwise falls back to
// a.Default. For example, (ui-server, http-port) gives 8080, while any other component gives the
// table's 8002.
Value componentDefault(std::string_view component, const Arg& a) {
  Registry& r = registry();
  auto c = r.componentDefaults.find(component);
  if (c != r.componentDefaults.end()) {
    auto it = c->second.find(a.Name);
    if (it != c->second.end()) return it->second;
  }
  return a.Default;
}

// Output and error go to file descriptors 1 and 2 through writeFd, and environment lookups go
// through getenv. An unset variable gives nullopt, while a variable set to nothing gives an empty
// string, so callers can tell the two apart.
Io defaultIo() {
  return Io{
      [](std::string_view s) { writeFd(1, s); },
      [](std::string_view s) { writeFd(2, s); },
      [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
  };
}

// A single process-wide Io, built on first use and returned by reference, so assigning to its
// fields redirects all later output. CapturedIo in testing.h swaps the fields and restores its
// saved copy in its destructor.
Io& io() {
  static Io current = defaultIo();
  return current;
}

}  // namespace args
