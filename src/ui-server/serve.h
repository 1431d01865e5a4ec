#pragma once
#include "base/error.h"
#include "ui-server/cert_store.h"

namespace uiserver {

// Runs the listeners until SIGINT/SIGTERM or a listener failure.
base::Result<> serve(certStore& store);

}  // namespace uiserver
