#include <cstdio>

#include "log/log.h"
#include "ui-server/run.h"

int main(int argc, char** argv) {
  auto result = uiserver::run(argc, argv);
  // Log lines still queued are written before the process ends (and before
  // the final error text).
  ulog::Drain();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
