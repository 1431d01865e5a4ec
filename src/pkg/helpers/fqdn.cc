/*
 * Checks host-name syntax and matches names against certificate patterns whose first label may be
 * "*". Matching works on lowercased copies split into labels, and uses ValidHostname on both
 * sides.
 */
#include "helpers/fqdn.h"

#include <string>
#include <vector>

#include "base/text.h"

namespace helpers {

namespace {

// Only ASCII letters and digits count, whatever the locale.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Hyphens are allowed inside a label but not at either end; an empty label, as in "a..com", fails.
bool validLabel(std::string_view l) {
  if (l.empty() || !isAlnum(l.front()) || !isAlnum(l.back())) return false;
  for (char c : l) {
    if (!isAlnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

bool ValidHostname(std::string_view name) {
  for (auto label : base::split(name, '.')) {
    if (!validLabel(label)) return false;
  }
  return true;
}

bool ValidFQDNMatch(std::string_view pattern, std::string_view name) {
  if (pattern.empty() || name.empty()) return false;
  // Byte equality is checked before any validity test, so "a..com" or "*.example.com" matches
  // itself.
  if (pattern == name) return true;
  std::string p = base::toLower(pattern);
  std::string n = base::toLower(name);
  auto pl = base::split(p, '.');
  auto nl = base::split(n, '.');
  if (pl.size() != nl.size()) return false;
  // The pattern may fail ValidHostname only when its first label is exactly "*". Its other labels
  // must still equal labels of the name, which was validated, so "*.ex_ample.com" never matches.
  if (!ValidHostname(p) && pl.front() != "*") return false;
  if (!ValidHostname(n)) return false;
  for (size_t i = 0; i < pl.size(); i++) {
    // Only an exact "*" first label is skipped; "**" or "a*" are compared as text and fail.
    if (i == 0 && pl[0] == "*") continue;
    if (pl[i] != nl[i]) return false;
  }
  return true;
}

}  // namespace helpers
