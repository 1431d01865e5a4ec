/*
 * Decodes and encodes the records that ui-server exchanges on its bus. Each FromJSON chains one
 * handler per key on a FieldDecoder, runs decode on the parsed value, and returns the filled local
 * record, or the first error. The three flat records' MarshalJSON fill an ordered JSON object and
 * pass it to ds::MarshalJSON. UIServerConfig instead builds its text by hand, so it can splice in
 * EncodeConfigList's output and each certificate's own MarshalJSON.
 */
#include "ds/bus_payloads.h"

namespace ds {

base::Result<UIServerConfig> UIServerConfig::FromJSON(const ojson& v) {
  UIServerConfig c;
  auto r = FieldDecoder("UIServerConfig")
               .field("configs",
                      [&](const ojson& list, const std::string&) -> base::Result<> {
                        // Type checks for the configs list are left to DecodeConfigList, and its
                        // error is passed on as it is.
                        auto decoded = DecodeConfigList(list);
                        if (!decoded) return base::Fail(decoded.error());
                        c.Configs = std::move(*decoded);
                        return {};
                      })
               .field("certificates",
                      [&](const ojson& list, const std::string& where) -> base::Result<> {
                        // The error names the field path given in where, and the expected type
                        // text.
                        if (!list.is_array()) return base::Fail(typeError(list, where, "[]ds.CertificateTLS"));
                        std::vector<CertificateTLS> certs;
                        certs.reserve(list.size());
                        // The first certificate that fails to decode fails the whole record. certs
                        // is moved into c only at the end, so no partial list is left behind.
                        for (const auto& item : list) {
                          auto cert = CertificateTLS::FromJSON(item);
                          if (!cert) return base::Fail(cert.error());
                          certs.push_back(std::move(*cert));
                        }
                        // Assigning even an empty vector makes Certificates present, so an input
                        // [] is written back as [] rather than null.
                        c.Certificates = std::move(certs);
                        return {};
                      })
               .decode(v);
  if (!r) return base::Fail(r.error());
  return c;
}

std::string UIServerConfig::MarshalJSON() const {
  std::string out = "{\"configs\":";
  out += EncodeConfigList(Configs);
  out += ",\"certificates\":";
  // An absent optional is written as null. The same null-or-list choice for configs is left to
  // EncodeConfigList.
  if (!Certificates) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < Certificates->size(); ++i) {
      if (i > 0) out += ',';
      // Each certificate's own text is spliced in, so its key order and escaping follow
      // CertificateTLS::MarshalJSON.
      out += (*Certificates)[i].MarshalJSON();
    }
    out += ']';
  }
  out += '}';
  return out;
}

base::Result<ACMEChallengeSolution> ACMEChallengeSolution::FromJSON(const ojson& v) {
  ACMEChallengeSolution s;
  auto r = FieldDecoder("ACMEChallengeSolution")
               .field("name", into(&s.Name))
               .field("domain", into(&s.Domain))
               .field("content", into(&s.Solution))
               .decode(v);
  if (!r) return base::Fail(r.error());
  return s;
}

std::string ACMEChallengeSolution::MarshalJSON() const {
  ojson o = ojson::object();
  o["name"] = Name;
  o["domain"] = Domain;
  o["content"] = Solution;
  return ds::MarshalJSON(o);
}

base::Result<UIServerSSORequest> UIServerSSORequest::FromJSON(const ojson& v) {
  UIServerSSORequest s;
  auto r = FieldDecoder("UIServerSSORequest")
               .field("org", into(&s.Org))
               .field("callback", into(&s.Callback))
               .decode(v);
  if (!r) return base::Fail(r.error());
  return s;
}

std::string UIServerSSORequest::MarshalJSON() const {
  ojson o = ojson::object();
  o["org"] = Org;
  o["callback"] = Callback;
  return ds::MarshalJSON(o);
}

base::Result<UIServerSSOResponse> UIServerSSOResponse::FromJSON(const ojson& v) {
  UIServerSSOResponse s;
  auto r = FieldDecoder("UIServerSSOResponse")
               .field("orgId", into(&s.OrgID))
               .field("hasIdp", into(&s.HasIDP))
               .field("loginURL", into(&s.LoginURL))
               .field("stateToken", into(&s.StateToken))
               .field("error", into(&s.Error))
               .decode(v);
  if (!r) return base::Fail(r.error());
  return s;
}

std::string UIServerSSOResponse::MarshalJSON() const {
  ojson o = ojson::object();
  o["orgId"] = OrgID;
  o["hasIdp"] = HasIDP;
  o["loginURL"] = LoginURL;
  o["stateToken"] = StateToken;
  // A success answer has four keys and a failed one has five. A decoded null "error" leaves Error
  // empty, so it is left out again on output.
  if (!Error.empty()) o["error"] = Error;
  return ds::MarshalJSON(o);
}

}  // namespace ds
