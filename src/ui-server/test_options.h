#pragma once
// For unit tests: sets options of ui-server by name from their text form,
// as the command line would, and puts the earlier values back when the
// scope ends.
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "args/arg.h"
#include "args/flagset.h"

namespace testopts {

// Gives every option its default once, as a start without arguments would,
// so that values set by a Scope can be put back.
inline void defaults() {
  static const bool done = [] {
    auto outcome = args::parseFlags("ui-server", "unit-test", {});
    EXPECT_TRUE(outcome.result.has_value()) << outcome.result.error().message();
    return true;
  }();
  (void)done;
}

class Scope {
 public:
  Scope(std::initializer_list<std::pair<std::string, std::string>> values) {
    defaults();
    for (const auto& [name, text] : values) set(name, text);
  }
  ~Scope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) it->first->setVal(it->second);
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  void set(const std::string& name, const std::string& text) {
    args::Arg* a = args::findArg("ui-server", name);
    ASSERT_NE(a, nullptr) << "no option " << name;
    args::FlagCell cell;
    auto err = args::SetCell(cell, a->Default.kind(), text);
    ASSERT_FALSE(err.has_value()) << name << "=" << text << ": " << *err;
    saved_.emplace_back(a, a->getVal());
    a->setVal(cell.value);
  }

 private:
  std::vector<std::pair<args::Arg*, args::Value>> saved_;
};

}  // namespace testopts
