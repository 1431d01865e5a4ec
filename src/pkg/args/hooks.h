#pragma once
// Checks and adjustments attached to options (validate and set hooks).
#include "args/arg.h"

namespace args {

// The default Content-Security-Policy of the csp option.
inline constexpr const char* kDefaultCSP =
    "default-src 'self'; font-src 'self' data:; script-src 'self' 'unsafe-eval'; connect-src "
    "'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline';base-uri 'self';form-action "
    "'self'";

// Attaches the hooks to the registered records.
void attachHooks(Registry& r);

}  // namespace args
