// Fuzzes the certificate record decoder and PEM / key-pair loading: no input
// may crash, hang or leak; a decoded record's encoding must decode again, and
// from then on encode the same. (One step may change it: a record without
// "locationDetails" encodes "locationDetails":{}, which decodes to an empty
// details record of the record's type.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ds/certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto rec = ds::CertificateTLS::UnmarshalJSON(in);
      if (!rec) return 0;
      (void)rec->SNINames();
      (void)rec->GetCipherSuitesAsUint16();
      (void)rec->GetMinVersionAsUint16();
      (void)rec->GetMaxVersionAsUint16();
      auto again = ds::CertificateTLS::UnmarshalJSON(rec->MarshalJSON());
      if (!again) std::abort();
      std::string twice = again->MarshalJSON();
      auto third = ds::CertificateTLS::UnmarshalJSON(twice);
      if (!third || third->MarshalJSON() != twice) std::abort();
      // Files named by a record are never read here: a path could name a
      // device that never ends.
      if (rec->LocationType != ds::CertificateLocation::Disk) {
        ds::LoadableCertificate out;
        (void)rec->ToLoadableCertificate(out);
      }
      break;
    }
    case 1: {
      // Certificate PEM and key PEM, split at the first NUL.
      size_t cut = in.find('\0');
      std::string_view cert = in.substr(0, cut);
      std::string_view key = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
      (void)ds::X509KeyPair(cert, key);
      break;
    }
    default: {
      // One text holding chain and key.
      ds::CertificateTLS rec;
      rec.LocationType = ds::CertificateLocation::Database;
      rec.LocationDetails = ds::CertificateLocationDetails{ds::DatabaseDetails{std::string(in), "", false}};
      ds::LoadableCertificate out;
      (void)rec.ToLoadableCertificate(out);
      break;
    }
  }
  return 0;
}
