#include "http/headers.h"

#include <array>

#include "base/text.h"

namespace http {

namespace {

// What a byte may be in a header name, and what canonical form does to it.
enum nameByte : unsigned char { notToken, other, lowerLetter, upperLetter };

constexpr std::array<unsigned char, 256> kNameBytes = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 'a'; c <= 'z'; c++) t[c] = lowerLetter;
  for (int c = 'A'; c <= 'Z'; c++) t[c] = upperLetter;
  for (int c = '0'; c <= '9'; c++) t[c] = other;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = other;
  return t;
}();

}  // namespace

// One pass over a copy: every response and request header goes through here,
// so the name is checked and recased in the same loop.
std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    switch (kNameBytes[c]) {
      case notToken:
        out.assign(name);
        return out;
      case lowerLetter:
        if (up) ch = static_cast<char>(c - 32);
        break;
      case upperLetter:
        if (!up) ch = static_cast<char>(c + 32);
        break;
      default:
        break;
    }
    up = c == '-';
  }
  return out;
}

void Headers::add(std::string_view name, std::string_view value) {
  // A request or an answer carries a handful of headers: room for them at
  // once saves the moves of growing one entry at a time.
  if (entries_.capacity() == 0) entries_.reserve(kInitialEntries);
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
