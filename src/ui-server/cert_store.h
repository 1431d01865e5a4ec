#pragma once
// The certificate store: the controller's current certificate set and the
// local certificate, chosen per requested server name.
// (Placeholder: holds only the local certificate until the store lands.)
#include <memory>

#include "http/tls.h"

namespace uiserver {

class certStore {
 public:
  explicit certStore(http::TlsContext local) : local_(std::move(local)) {}
  const http::TlsContext& local() const { return local_; }

 private:
  http::TlsContext local_;
};

}  // namespace uiserver
