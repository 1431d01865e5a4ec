/*
 * Builds the Server header value, appending the generated build version after a slash unless it is
 * empty or "N/A".
 */
#include "ui-server/version.h"

#include "build_info.h"  // generated

namespace uiserver {

std::string serverIdentification() {
  std::string_view v = kVersion;
  if (v.empty() || v == "N/A") return "ZelkorControllerUI";
  return "ZelkorControllerUI/" + std::string(v);
}

}  // namespace uiserver
