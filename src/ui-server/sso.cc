#include "ui-server/sso.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "args/args.h"
#include "base/text.h"
#include "http/cookie.h"
#include "http/url.h"
#include "log/log.h"
#include "ui-server/auth_cookies.h"

namespace uiserver {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTriedCookie = "zk-sso-tried";
constexpr std::string_view kStateCookie = "zk-sso-state";
constexpr std::string_view kCallbackPath = "/sso/callback";
constexpr std::string_view kDone = "/login/sso";
// Long enough for a user to get through the identity provider's login page,
// short enough that a failed attempt does not lock /sso for long.
constexpr int64_t kCookieLifetime = 300;

// The code exchange has no body of its own to send.
class emptyBody : public http::Body {
 public:
  asio::awaitable<base::Result<size_t>> read(std::span<char>) override { co_return size_t{0}; }
  int64_t contentLength() const override { return 0; }
};

// A decimal integer with an optional sign, in the 64-bit range.
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The scheme of a URL reference (letters, then letters, digits, "+", "-",
// "." up to the first ":"), "" when it has none.
std::string_view schemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); i++) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return url.substr(0, i);
    return {};
  }
  return {};
}

bool hasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool isWebScheme(std::string_view scheme) { return base::iequals(scheme, "http") || base::iequals(scheme, "https"); }

std::string callbackURL(const http::Request& r) {
  return requestScheme(r) + "://" + r.host + std::string(kCallbackPath);
}

}  // namespace

std::string encodeSSOState(int64_t orgID, std::string_view org, std::string_view token) {
  return fmt::format("{}:{}:{}", orgID, http::queryEscape(org), token);
}

base::Result<ssoState> decodeSSOState(std::string_view text) {
  if (text.empty()) return base::Fail("no state cookie");
  size_t first = text.find(':');
  size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) return base::Fail("malformed state cookie");
  std::string_view idText = text.substr(0, first);
  std::string_view orgText = text.substr(first + 1, second - first - 1);
  std::string_view token = text.substr(second + 1);

  auto id = parseDecimal(idText);
  if (!id || *id <= 0) return base::Fail(fmt::format("malformed org id in state cookie: {}", base::quote(idText)));
  auto org = http::queryUnescape(orgText);
  if (!org) return base::Fail(fmt::format("malformed org in state cookie: {}", base::quote(orgText)));
  if (org->empty() || token.empty()) return base::Fail("incomplete state cookie");
  return ssoState{*id, std::move(*org), std::string(token)};
}

base::Result<> checkAuthURL(std::string_view url) {
  // A URL that is only unusable because of its scheme (javascript:, data:,
  // a relative reference) is reported as such; one that also holds control
  // bytes gets the parser's complaint.
  if (!hasControlByte(url) && !isWebScheme(schemeOf(url))) {
    return base::Fail(fmt::format("authorization url {} is not http(s)", base::quote(url)));
  }
  auto u = http::parseUrl(url);
  if (!u) return base::Fail(u.error());
  if (!isWebScheme(u->scheme)) {
    return base::Fail(fmt::format("authorization url {} is not http(s)", base::quote(url)));
  }
  return {};
}

asio::awaitable<std::unique_ptr<captureWriter>> ssoExchange(apiHandler& api, const http::Request& r, int64_t orgID,
                                                            std::string callbackURL, std::string code,
                                                            std::string state) {
  // A copy of the browser's request (same Host, peer and headers, and its
  // client-gone flag) turned into the gateway's callback call.
  http::Request x = r;
  x.method = "GET";
  x.path = fmt::format("/api/v1/orgs/{}/callback", orgID);
  http::Values q;
  q.add("callback", callbackURL);
  q.add("code", code);
  q.add("state", state);
  x.rawQuery = q.encode();
  x.target = x.path + "?" + x.rawQuery;
  // The exchange is judged on the code alone, never on a credential the
  // browser happens to send.
  x.headers.del("Authorization");
  emptyBody body;
  x.body = &body;

  auto held = std::make_unique<captureWriter>();
  co_await api.proxyRequest(*held, x, api.host(), "");
  if (held->status() == 302 && hasAccessCookie(held->headers())) co_return held;
  ulog::Info("SSO token exchange for org {} produced no session (status {})", orgID, held->status());
  co_return nullptr;
}

ssoHandler::ssoHandler(std::shared_ptr<ssoStarter> nats, std::shared_ptr<apiHandler> api,
                       std::function<int64_t()> now)
    : nats_(std::move(nats)), api_(std::move(api)), now_(std::move(now)) {
  if (!now_) {
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

asio::awaitable<void> ssoHandler::serve(http::ResponseWriter& w, http::Request& r) {
  // Every answer here depends on the browser's cookies and is good once.
  w.header().set("Cache-Control", "no-store");
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().set("Allow", "GET, HEAD");
    co_await http::plainError(w, 405, "method not allowed");
    co_return;
  }
  if (r.path == kCallbackPath) {
    co_await callback(w, r);
  } else {
    co_await start(w, r);
  }
}

asio::awaitable<void> ssoHandler::start(http::ResponseWriter& w, http::Request& r) {
  http::Values query = http::parseQuery(r.rawQuery);
  std::string org(query.get("org"));
  if (org.empty()) org = args::SSOOrgForHost(r.host);
  if (org.empty()) {
    ulog::Debug(
        "SSO request without an org and no organization mapped for host {}, sending the user to the login screen",
        base::quote(r.host));
    redirect(w, "/login");
    co_return;
  }
  // A browser that went to the identity provider within the last minutes and
  // came back without a login would otherwise be sent there again and again.
  if (!cookieValue(r, kTriedCookie).empty()) {
    ulog::Debug("SSO already attempted for org {}, sending the user to the login screen", base::quote(org));
    toLogin(w, org, "none");
    co_return;
  }

  auto res = co_await ssoStart(org, callbackURL(r));
  if (!res) {
    ulog::Info("Cannot start SSO for org {}: {}", base::quote(org), res.error().message());
    toLogin(w, org, "");
    co_return;
  }
  if (!res->HasIDP) {
    ulog::Debug("Org {} has no identity provider, sending the user to the login screen", base::quote(org));
    toLogin(w, org, "");
    co_return;
  }
  if (auto ok = checkAuthURL(res->LoginURL); !ok) {
    ulog::Error("Refusing the authorization URL for org {}: {}", base::quote(org), ok.error().message());
    toLogin(w, org, "");
    co_return;
  }

  setCookie(w, std::string(kTriedCookie), "1");
  setCookie(w, std::string(kStateCookie), encodeSSOState(res->OrgID, org, res->StateToken));
  ulog::Debug("Starting SSO for org {}({})", base::forLog(org), res->OrgID);
  redirect(w, res->LoginURL);
}

asio::awaitable<void> ssoHandler::callback(http::ResponseWriter& w, http::Request& r) {
  // A state is good for one return, whatever happens next.
  clearCookie(w, std::string(kStateCookie));
  auto state = decodeSSOState(cookieValue(r, kStateCookie));
  if (!state) {
    ulog::Info("SSO callback without a usable state cookie: {}", state.error().message());
    toLogin(w, "", "none");
    co_return;
  }
  const std::string& org = state->org;

  http::Values query = http::parseQuery(r.rawQuery);
  if (auto err = query.get("error"); !err.empty()) {
    ulog::Debug("IDP did not authenticate a user for org {}: {} ({})", base::forLog(org), base::forLog(err),
                base::forLog(query.get("error_description")));
    toLogin(w, org, "none");
    co_return;
  }
  std::string code(query.get("code"));
  if (code.empty()) {
    ulog::Info("SSO callback for org {} without a code", base::forLog(org));
    toLogin(w, org, "none");
    co_return;
  }
  // The state binds the return to the browser that left: a code delivered
  // to another browser (a forged login) is never exchanged.
  if (query.get("state") != state->token) {
    ulog::Warning("SSO callback for org {} with a state that does not match this browser", base::forLog(org));
    toLogin(w, org, "none");
    co_return;
  }

  auto held = co_await ssoExchange(*api_, r, state->orgID, callbackURL(r), std::move(code), state->token);
  if (!held) {
    toLogin(w, org, "denied");
    co_return;
  }
  clearCookie(w, std::string(kTriedCookie));
  // The proxy points an identity-provider return at its own landing page;
  // this flow has its own.
  held->header().set("Location", kDone);
  ulog::Debug("SSO login for org {}({}) done, redirecting to {}", base::forLog(org), state->orgID, kDone);
  (void)co_await held->flushTo(w);
}

void ssoHandler::toLogin(http::ResponseWriter& w, std::string_view org, std::string_view sso) {
  http::Values q;
  if (!org.empty()) q.add("org", org);
  if (!sso.empty()) q.add("sso", sso);
  if (q.empty()) {
    redirect(w, "/login");
    return;
  }
  redirect(w, "/login?" + q.encode());
}

void ssoHandler::redirect(http::ResponseWriter& w, std::string_view location) {
  w.header().set("Location", location);
  w.writeHeader(302);
}

void ssoHandler::setCookie(http::ResponseWriter& w, std::string name, std::string value) const {
  http::Cookie c = newCookie(std::move(name), std::move(value), http::SameSite::Lax, true);
  c.maxAge = kCookieLifetime;
  c.expires = now_() + kCookieLifetime;
  http::addCookie(w.header(), c);
}

void ssoHandler::clearCookie(http::ResponseWriter& w, std::string name) {
  http::Cookie c = newCookie(std::move(name), "", http::SameSite::Lax, true);
  c.maxAge = -1;  // written as Max-Age=0
  http::addCookie(w.header(), c);
}

std::string ssoHandler::cookieValue(const http::Request& r, std::string_view name) {
  if (name.empty()) return {};
  return http::cookieValue(r.headers, name).value_or("");
}

asio::awaitable<base::Result<ds::UIServerSSOResponse>> ssoHandler::ssoStart(std::string org,
                                                                           std::string callbackURL) {
  if (!nats_) co_return base::Fail("NATS is not enabled");
  co_return co_await nats_->ssoStart(std::move(org), std::move(callbackURL));
}

}  // namespace uiserver
