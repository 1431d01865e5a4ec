#pragma once
// Host-name matching for certificate selection.
#include <string_view>

namespace helpers {

// True when `name` is covered by `pattern`. Both are compared without regard
// to letter case, label by label. A pattern's first label may be "*", which
// stands for exactly one whole label of a valid host name; an asterisk
// anywhere else, a partial-label wildcard or a different label count never
// matches. Empty strings never match; byte-equal strings always do. Neither
// string may end in a full stop (the caller strips the one of an FQDN).
bool ValidFQDNMatch(std::string_view pattern, std::string_view name);

// True for labels of letters, digits and hyphens (not first or last in a
// label) joined by single full stops, without a trailing full stop.
bool ValidHostname(std::string_view name);

}  // namespace helpers
