#pragma once
// A header map: names are kept in canonical form ("x-query-count" is stored as
// "X-Query-Count"), looked up without regard to case, and a name may carry
// several values, kept in the order they were added.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Whether s is a token (a method, a header or cookie name): one or more
// letters, digits and "!#$%&'*+-.^_`|~".
bool isToken(std::string_view s);

// "content-type" -> "Content-Type"; a name with a byte a header name may not
// hold is returned as it is.
std::string canonicalHeaderKey(std::string_view name);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  void add(std::string_view name, std::string_view value);
  // Replaces every value of `name` by this one.
  void set(std::string_view name, std::string_view value);
  void del(std::string_view name);
  bool has(std::string_view name) const;
  // The first value, or nothing.
  std::optional<std::string_view> get(std::string_view name) const;
  // The first value, or "" when absent.
  std::string_view value(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

  // Entries in insertion order; a name with several values appears several times.
  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  static constexpr size_t kInitialEntries = 8;
  std::vector<Entry> entries_;
};

}  // namespace http
