/*
 * Adds validation and set hooks to ui-server's option records and supplies the parsers those hooks
 * use. attachHooks looks each record up in the registry's ui-server index, so every named option
 * must be registered before it runs. A validate hook checks a candidate Value, or the current
 * value when none is given, and fails with an Invalid error; a set hook reads the stored value
 * through its getter and rewrites deprecated true and false forms. SSOOrgForHost reparses the SSO
 * option on each call.
 */
#include "args/hooks.h"

#include <fmt/format.h>

#include "args/args.h"
#include "args/getters.h"
#include "base/text.h"
#include "log/log.h"

namespace args {

namespace {

// A candidate of another type than the option's cannot be checked; only
// override records can bring one.
// Without a candidate the current value is checked, read as its getter
// reads it.
base::Result<std::string> textCandidate(const Arg& a, const Value& v) {
  if (!v.has()) return a.readText();
  if (v.kind() != Value::Kind::Text) {
    return base::Fail(fmt::format("invalid value type for {}: got {}, expected {}", a.Name,
                                  v.typeName(), a.Default.typeName()),
                      base::ErrorKind::Invalid);
  }
  return v.asText();
}

// Decimal with an optional sign, 64-bit range; no prefixes or separators.
bool parseDecimal(std::string_view s, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Keeps v*10+d at or below 2^63: with v = 922337203685477580, d = 8 passes (2^63, allowed only
    // when negative) and d = 9 fails.
    if (v > (kLimit - d) / 10) return false;
    v = v * 10 + d;
  }
  if (!neg && v == kLimit) return false;
  *out = neg ? static_cast<int64_t>(uint64_t{0} - v) : static_cast<int64_t>(v);
  return true;
}

// Splits "host:port" or "[host]:port"; false when the text is not of that
// form (no colon, too many colons, misplaced brackets).
bool splitHostPort(std::string_view hp, std::string_view* host) {
  // The last colon starts the port, so "[::1]:443" gives host "::1" while a bare "::1" or "a:b:80"
  // fails; the port text is never checked.
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 != i) return false;  // "]" must be followed by the last ":"
    *host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    *host = hp.substr(0, i);
    if (host->find(':') != std::string_view::npos) return false;
  }
  // Only the leading '[' and the ']' right before the port may appear.
  if (hp.substr(j).find('[') != std::string_view::npos) return false;
  if (hp.substr(k).find(']') != std::string_view::npos) return false;
  return true;
}

void warn(std::string_view line) { io().out(line); }

}  // namespace

base::Result<std::vector<int64_t>> ParseCertificateIDs(std::string_view text) {
  std::vector<int64_t> ids;
  // Entries are trimmed and empty ones skipped: " 3, ,7" gives {3, 7}; "0" and "-2" parse but fail
  // as not positive, and "3,3" fails. Unlike ParseInteger, prefixes and underscores are refused.
  for (std::string_view raw : base::split(text, ',')) {
    std::string_view e = base::trimSpace(raw);
    if (e.empty()) continue;
    int64_t id;
    if (!parseDecimal(e, &id)) {
      return base::Fail(fmt::format("{} is not a valid certificate ID", base::quote(e)),
                        base::ErrorKind::Invalid);
    }
    if (id <= 0) {
      return base::Fail(fmt::format("certificate ID must be a positive number, got {}", id),
                        base::ErrorKind::Invalid);
    }
    // Duplicates are found by a linear scan of the IDs kept so far.
    for (int64_t seen : ids) {
      if (seen == id) {
        return base::Fail(fmt::format("certificate ID {} is listed more than once", id),
                          base::ErrorKind::Invalid);
      }
    }
    ids.push_back(id);
  }
  return ids;
}

// Lowercases and trims, drops a port, then any brackets and one trailing dot: " A.B.:8443" becomes
// "a.b" and "[::1]" becomes "::1".
std::string normalizeSSOHost(std::string_view text) {
  std::string s = base::toLower(base::trimSpace(text));
  std::string_view host;
  if (splitHostPort(s, &host)) s = std::string(host);
  if (!s.empty() && s.front() == '[') s.erase(0, 1);
  if (!s.empty() && s.back() == ']') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

base::Result<std::map<std::string, std::string>> ParseSSOOrgHosts(std::string_view text) {
  std::map<std::string, std::string> table;
  for (std::string_view raw : base::split(text, ',')) {
    std::string_view e = base::trimSpace(raw);
    if (e.empty()) continue;
    // Only the first '=' splits, so the organization may contain '='; the host is normalized
    // before the duplicate test, so "A.b" and "a.b:80" collide.
    size_t eq = e.find('=');
    std::string host = eq == std::string_view::npos ? "" : normalizeSSOHost(e.substr(0, eq));
    std::string org = eq == std::string_view::npos ? "" : std::string(base::trimSpace(e.substr(eq + 1)));
    if (eq == std::string_view::npos || host.empty() || org.empty()) {
      return base::Fail(fmt::format("{} is not a valid host=organization mapping", base::quote(e)),
                        base::ErrorKind::Invalid);
    }
    if (table.count(host)) {
      return base::Fail(fmt::format("host {} is mapped more than once", base::quote(host)),
                        base::ErrorKind::Invalid);
    }
    table.emplace(std::move(host), std::move(org));
  }
  return table;
}

std::string SSOOrgForHost(std::string_view host) {
  // Invalid option text gives an empty result for every host, the same as no match.
  auto table = ParseSSOOrgHosts(GetSSOOrgHosts());
  if (!table) return "";
  auto it = table->find(normalizeSSOHost(host));
  return it == table->end() ? "" : it->second;
}

void attachHooks(Registry& r) {
  // Every record named below must be in this index; each lookup result is dereferenced without a
  // check.
  auto& idx = r.optionIndex[std::string(ds::ComponentUIServer)];

  Arg* log = idx["log"];
  log->validate = [log](const Value& v) -> base::Result<> {
    auto s = textCandidate(*log, v);
    if (!s) return base::Fail(s.error());
    // ulog::ValidLevel decides; the message lists the accepted names.
    if (!ulog::ValidLevel(*s)) {
      return base::Fail(fmt::format("{} is not a valid logging level ({}).", base::quote(*s),
                                    "error,warning,info,debug,quiet"),
                        base::ErrorKind::Invalid);
    }
    return {};
  };

  Arg* xfo = idx["x-frame-options"];
  xfo->validate = [xfo](const Value& v) -> base::Result<> {
    auto s = textCandidate(*xfo, v);
    if (!s) return base::Fail(s.error());
    std::string l = base::toLower(*s);
    // Case is ignored; true and false pass validation so that the set hook can translate them.
    if (l.empty() || l == "deny" || l == "sameorigin" || l == "true" || l == "false") return {};
    return base::Fail(fmt::format("{} is not a valid {}, use deny, sameorigin or an empty value",
                                  base::quote(*s), "x-frame-options"),
                      base::ErrorKind::Invalid);
  };
  // Older releases took true/false; keep such configurations working.
  xfo->set = [xfo]() -> base::Result<> {
    // Works on the stored value: true restores the default, false becomes an empty value, and any
    // other text stays as it is.
    std::string l = base::toLower(GetXFrameOptions());
    if (l == "true") {
      warn(fmt::format("WARNING: {} as a value of -x-frame-options is deprecated, -x-frame-options "
                       "now takes the header value itself.\n",
                       base::quote("true")));
      xfo->setVal(xfo->Default);
    } else if (l == "false") {
      warn(fmt::format("WARNING: {} as a value of -x-frame-options is deprecated, use an empty value "
                       "to disable the header.\n",
                       base::quote("false")));
      xfo->setVal(Value::ofText(""));
    }
    return {};
  };

  Arg* csp = idx["csp"];
  // Same translation as x-frame-options; csp has no validate hook, so any other text is accepted.
  csp->set = [csp]() -> base::Result<> {
    std::string l = base::toLower(GetCSP());
    if (l == "true") {
      warn(fmt::format("WARNING: {} as a value of -csp is deprecated, -csp now takes the policy "
                       "itself.\n",
                       base::quote("true")));
      csp->setVal(csp->Default);
    } else if (l == "false") {
      warn(fmt::format("WARNING: {} as a value of -csp is deprecated, use an empty value to disable "
                       "the header.\n",
                       base::quote("false")));
      csp->setVal(Value::ofText(""));
    }
    return {};
  };

  Arg* certs = idx["certificates"];
  // Validation only: the parsed IDs are discarded.
  certs->validate = [certs](const Value& v) -> base::Result<> {
    auto s = textCandidate(*certs, v);
    if (!s) return base::Fail(s.error());
    auto ids = ParseCertificateIDs(*s);
    if (!ids) return base::Fail(ids.error());
    return {};
  };

  Arg* sso = idx["sso-org-hosts"];
  // The parsed table is thrown away; SSOOrgForHost parses again when it is used.
  sso->validate = [sso](const Value& v) -> base::Result<> {
    auto s = textCandidate(*sso, v);
    if (!s) return base::Fail(s.error());
    auto table = ParseSSOOrgHosts(*s);
    if (!table) return base::Fail(table.error());
    return {};
  };
}

}  // namespace args
