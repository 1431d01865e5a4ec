#pragma once
// The records that travel on ui-server's bus subjects, with their JSON as
// the other components write it. Each has FromJSON (keys matched exactly or
// without regard to case, unknown keys ignored, null leaves a field empty, a
// value of the wrong JSON type is an error naming the field) and MarshalJSON
// (compact, keys in the order below).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ds/certificate.h"
#include "ds/config.h"
#include "ds/peer_json.h"

namespace ds {

// The configuration for ui-server: {"configs":[...],"certificates":[...]}.
// An absent list is written as null, an empty one as [].
struct UIServerConfig {
  static constexpr std::string_view kTypeName = "ds.UIServerConfig";
  ConfigList Configs;                                      // "configs"
  std::optional<std::vector<CertificateTLS>> Certificates;  // "certificates"

  static base::Result<UIServerConfig> FromJSON(const ojson& v);
  std::string MarshalJSON() const;
};

// One ACME HTTP-01 challenge: {"name":token,"domain":...,"content":body}.
struct ACMEChallengeSolution {
  static constexpr std::string_view kTypeName = "ds.ACMEChallengeSolution";
  std::string Name;      // "name": the token after "/.well-known/acme-challenge/"
  std::string Domain;    // "domain": for log lines only
  std::string Solution;  // "content": the body to answer with

  static base::Result<ACMEChallengeSolution> FromJSON(const ojson& v);
  std::string MarshalJSON() const;
};

// The start of a single sign-on: {"org":...,"callback":...}.
struct UIServerSSORequest {
  static constexpr std::string_view kTypeName = "ds.UIServerSSORequest";
  std::string Org;       // "org"
  std::string Callback;  // "callback"

  static base::Result<UIServerSSORequest> FromJSON(const ojson& v);
  std::string MarshalJSON() const;
};

// The controller's answer to a sign-on start.
struct UIServerSSOResponse {
  static constexpr std::string_view kTypeName = "ds.UIServerSSOResponse";
  int64_t OrgID = 0;       // "orgId"
  bool HasIDP = false;     // "hasIdp"
  std::string LoginURL;    // "loginURL"
  std::string StateToken;  // "stateToken"
  std::string Error;       // "error", left out when empty

  static base::Result<UIServerSSOResponse> FromJSON(const ojson& v);
  std::string MarshalJSON() const;
};

}  // namespace ds
