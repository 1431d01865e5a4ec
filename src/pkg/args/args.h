#pragma once
// The option registry shared by the system's components: records, sources
// and precedence, the command line with its usage text, the generated
// configuration file. Getters of ui-server's options are in args/getters.h,
// the controller's overrides in args/override.h.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace args {

// Resolves every option of `component` ("ui-server") from the command line
// (argv[1..]), the environment, the configuration file and the defaults, runs
// the validation and set hooks and prints the generated configuration when
// asked. Command-line syntax errors and -h end the process inside (status 2,
// resp. 0) as the usage rules say; every other failure is returned.
base::Result<> ParseFlags(std::string_view component, int argc, char** argv);

// The environment variable of an option: "ZELKOR_CONTROLLER_" and the name
// in upper case with "_" for "-" (http-host: ZELKOR_CONTROLLER_HTTP_HOST).
std::string GetEnvName(std::string_view name);

// The certificate IDs of a comma-separated list, in the order given; blank
// elements are skipped. Errors: "<q> is not a valid certificate ID",
// "certificate ID must be a positive number, got <n>", "certificate ID <n>
// is listed more than once".
base::Result<std::vector<int64_t>> ParseCertificateIDs(std::string_view text);

// A comma-separated list of host=organization as a table from normalised
// host to organization. Errors: "<q> is not a valid host=organization
// mapping", "host <q> is mapped more than once".
base::Result<std::map<std::string, std::string>> ParseSSOOrgHosts(std::string_view text);

// A host as the sign-on mapping compares it: trimmed, lower-cased, without
// port, brackets or a trailing dot ("[::1]:443" gives "::1", "Portal1:8443"
// gives "portal1").
std::string normalizeSSOHost(std::string_view text);

// The organization that the current value of sso-org-hosts maps `host` to;
// empty when none does or when the value does not parse.
std::string SSOOrgForHost(std::string_view host);

}  // namespace args
