#pragma once
#include <string>

namespace uiserver {
// The value of the "Server" response header.
std::string serverIdentification();
}  // namespace uiserver
