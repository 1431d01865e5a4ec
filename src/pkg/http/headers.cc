#include "http/headers.h"

#include "base/text.h"

namespace http {

namespace {
bool isTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}
}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    up = c == '-';
  }
  return out;
}

void Headers::add(std::string_view name, std::string_view value) {
  entries_.emplace_back(canonicalHeaderKey(name), std::string(value));
}

void Headers::set(std::string_view name, std::string_view value) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (base::iequals(it->first, name)) {
      it->second.assign(value);
      // Drop the later values of the same name.
      auto rest = it + 1;
      while (rest != entries_.end()) {
        if (base::iequals(rest->first, name)) rest = entries_.erase(rest);
        else ++rest;
      }
      return;
    }
  }
  add(name, value);
}

void Headers::del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return base::iequals(e.first, name); });
}

bool Headers::has(std::string_view name) const {
  for (const auto& e : entries_) {
    if (base::iequals(e.first, name)) return true;
  }
  return false;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (base::iequals(e.first, name)) return std::string_view(e.second);
  }
  return std::nullopt;
}

std::string_view Headers::value(std::string_view name) const {
  auto v = get(name);
  return v ? *v : std::string_view();
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
    if (base::iequals(e.first, name)) out.emplace_back(e.second);
  }
  return out;
}

}  // namespace http
