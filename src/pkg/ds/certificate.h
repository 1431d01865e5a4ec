#pragma once
// CertificateTLS: the certificate record the controller keeps for every
// certificate it manages and pushes to ui-server. It carries the names, the
// TLS settings to serve the certificate with, its validity and where its PEM
// material lies (a location type and the matching details record).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/error.h"
#include "ds/peer_json.h"
#include "ds/time.h"

namespace ds {

// Where a certificate's PEM material lies. Values other than the three named
// ones can arrive and are kept as they are ("Unknown").
enum class CertificateLocation : int64_t { Database = 1, Disk = 2, AcmeDB = 3 };
// "Database", "Disk", "ACME-DB" or "Unknown".
std::string_view String(CertificateLocation l);

enum class AcmeState : int64_t {
  PrepareCheck = 1, Obtaining = 2, Obtained = 3, Failed = 4, Revoked = 5, Expired = 6,
};
// "Prepare check", "Obtaining", "Obtained", "Failed", "Revoked", "Expired" or "Unknown".
std::string_view String(AcmeState s);

// Location 1: the PEM text travels inside the record.
struct DatabaseDetails {
  std::string Certificate;  // chain; also the key when it is not separate
  std::string PrivateKey;   // the key when it is separate
  bool SeparatePrivateKey = false;
};

// Location 2: PEM files on the serving host.
struct DiskDetails {
  std::string CertificatePath;
  std::string PrivateKeyPath;
  bool SeparatePrivateKey = false;
};

// Location 3: a certificate obtained over ACME, material inline.
struct DatabaseACMEDetails {
  std::string Certificate;
  std::string PrivateKey;
  bool SeparatePrivateKey = false;
  std::vector<std::string> FQDNs;
  int64_t AcmeID = 0;
  std::optional<Time> RenewCheck;
  std::optional<Time> RenewStart;
  int64_t RetryCount = 0;
  bool Valid = false;
  AcmeState State{0};
  std::string Error;
  bool HTTP = false;
  bool DNS = false;
  std::optional<Time> RenewedAt;
  std::optional<Time> UpdatedAt;
  int64_t MaxRetries = 0;
};

// Nothing, or the details record of one location type.
struct CertificateLocationDetails {
  std::variant<std::monostate, DatabaseDetails, DiskDetails, DatabaseACMEDetails> Details;
};

struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct EvpPkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// A certificate chain (leaf first) and its private key, ready for the TLS stack.
struct LoadableCertificate {
  std::vector<X509Ptr> chain;
  EvpPkeyPtr key;
  bool empty() const { return chain.empty() && !key; }
};

// The key pair of a PEM certificate chain and a PEM private key: the chain is
// every "CERTIFICATE" block in order; the key is the first block typed
// "PRIVATE KEY" or ending in " PRIVATE KEY", PKCS #1, PKCS #8 or SEC 1.
// Errors (kind Invalid): no certificate, no key, unparsable certificate or
// key, a key that does not fit the leaf's public key.
base::Result<LoadableCertificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);

// The certificate hash of a pair of materials: SHA-256 of the compact JSON
// {"cpath":cert,"pkpath":key}, 64 lower-case hex digits.
std::string CertificateHash(std::string_view certMaterial, std::string_view keyMaterial);

struct CertificateTLS {
  int64_t ID = 0;
  std::string Name;
  std::string Serial;
  std::string CommonName;
  std::optional<std::vector<std::string>> SAN;
  std::optional<std::vector<std::string>> CipherSuites;
  std::string MinVersion;
  std::string MaxVersion;
  std::string SHA;
  bool LoadAllSANs = false;
  std::optional<Time> NotBefore;
  std::optional<Time> NotAfter;
  std::optional<std::vector<std::string>> UpstreamValidations;
  CertificateLocation LocationType{0};
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  // Absent when the record carried no "locationDetails".
  std::optional<CertificateLocationDetails> LocationDetails;
  ojson Extended;  // carried for other components, never read here

  // Decodes one record; the details are read by the record's location type.
  // Errors: malformed JSON or a value of the wrong type, in the record or in
  // its details (kind Invalid).
  static base::Result<CertificateTLS> FromJSON(const ojson& v);
  static base::Result<CertificateTLS> UnmarshalJSON(std::string_view text);
  ojson ToJSON() const;
  std::string MarshalJSON() const;

  // The typed details. Errors: "wrong locationType: <name>", "database details
  // not set" / "disk details not set" / "ACME details not set", "LocationDetails
  // does not match LocationType: <name>".
  base::Result<DatabaseDetails> GetDatabaseDetails() const;
  base::Result<DiskDetails> GetDiskDetails() const;
  base::Result<DatabaseACMEDetails> GetDatabaseACMEDetails() const;

  // Fills `out` with the chain and key and returns the certificate hash of
  // the material. On error `out` is left empty. Errors: those of the details
  // access, "Could not parse certificate" (unknown location), the file
  // system's (Disk), "Could not find certificate block in PEM", "Could not
  // find private key block in PEM", and those of X509KeyPair.
  base::Result<std::string> ToLoadableCertificate(LoadableCertificate& out) const;

  // The common name, then the SAN entries, trimmed and lower-cased, empty and
  // repeated ones dropped, in the order first seen.
  std::vector<std::string> SNINames() const;
  // The IANA codes of the named cipher suites (unknown names skipped); no list
  // when none are named. An empty list allows no suite below TLS 1.3.
  std::optional<std::vector<uint16_t>> GetCipherSuitesAsUint16() const;
  // "TLSv1.1" 0x0302, "TLSv1.2" 0x0303, anything else 0x0304 (exact match).
  uint16_t GetMinVersionAsUint16() const;
  uint16_t GetMaxVersionAsUint16() const;
};

// The TLS protocol version code of a version name (see GetMinVersionAsUint16).
uint16_t TLSVersionFromName(std::string_view name);
// The IANA code of a cipher-suite name, or nothing for an unknown name.
std::optional<uint16_t> CipherSuiteFromName(std::string_view name);

}  // namespace ds
