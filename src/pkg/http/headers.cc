#include "http/headers.h"

#include <array>

#include "base/text.h"

namespace http {

namespace {

struct nameTables {
  std::array<bool, 256> token{};
  std::array<char, 256> upper{};  // a letter in upper case, other bytes as they are
  std::array<char, 256> lower{};
};

constexpr nameTables kName = [] {
  nameTables t;
  for (int c = 0; c < 256; c++) {
    t.upper[c] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    t.lower[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    t.token[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t.token[c] = true;
  return t;
}();

// Names that most requests and answers carry, in canonical form. A name
// given exactly so is copied as it is: a length and a compare or two cost
// less than recasing byte by byte.
constexpr std::string_view kCommonNames[] = {
    "Date", "Etag", "Vary", "Host", "Allow", "Cookie", "Server", "Origin", "Accept", "Pragma", "Expires", "Referer",
    "Upgrade", "Location", "If-Match", "Connection", "Set-Cookie", "User-Agent", "Keep-Alive", "Content-Type",
    "Cache-Control", "Authorization", "Last-Modified", "Accept-Ranges", "X-Query-Count", "If-None-Match",
    "Content-Length", "Sec-Fetch-Site", "Sec-Fetch-Mode", "Sec-Fetch-Dest", "Accept-Encoding", "Accept-Language",
    "X-Forwarded-For", "X-Frame-Options", "Content-Encoding", "X-Requested-With", "X-Forwarded-Host",
    "Transfer-Encoding", "X-Forwarded-Proto", "If-Modified-Since", "X-Content-Type-Options",
    "Content-Security-Policy", "Strict-Transport-Security", "Access-Control-Allow-Origin",
    "Access-Control-Request-Method", "Access-Control-Expose-Headers", "Access-Control-Allow-Credentials",
};

constexpr size_t kCommonMaxLength = 32;
constexpr size_t kCommonPerLength = 8;

struct commonTable {
  std::array<std::array<std::string_view, kCommonPerLength>, kCommonMaxLength + 1> byLength{};
};

constexpr bool isCanonical(std::string_view n) {
  bool up = true;
  for (char ch : n) {
    const auto c = static_cast<unsigned char>(ch);
    if (!kName.token[c] || ch != (up ? kName.upper[c] : kName.lower[c])) return false;
    up = c == '-';
  }
  return true;
}

constexpr commonTable kCommon = [] {
  commonTable t;
  for (auto n : kCommonNames) {
    // A wrong entry or a full slot stops the build here.
    if (n.empty() || n.size() > kCommonMaxLength || !isCanonical(n)) throw "not a canonical header name";
    auto& slot = t.byLength[n.size()];
    size_t i = 0;
    while (!slot[i].empty()) {
      if (++i == kCommonPerLength) throw "too many common header names of one length";
    }
    slot[i] = n;
  }
  return t;
}();

bool isCommonName(std::string_view name) {
  if (name.empty() || name.size() > kCommonMaxLength) return false;
  for (auto n : kCommon.byLength[name.size()]) {
    if (n.empty()) return false;
    if (n.front() == name.front() && n.back() == name.back() && n == name) return true;
  }
  return false;
}

}  // namespace

// One pass over a copy without branches per byte: every response and
// request header goes through here.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string canonicalHeaderKey(std::string_view name) {
  if (isCommonName(name)) return std::string(name);
  std::string out(name);
  bool token = true;
  bool up = true;
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    token &= kName.token[c];
    ch = up ? kName.upper[c] : kName.lower[c];
    up = c == '-';
  }
  if (!token) out.assign(name);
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
