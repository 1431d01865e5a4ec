/*
 * Turns stored TLS certificate records into loaded key pairs, and into and out of JSON. PEM text
 * is split into typed blocks with a strict base64 decoder, and certificates are parsed with
 * OpenSSL. The key is tried as PKCS #1 RSA, then PKCS #8, then SEC 1 EC, and the first
 * certificate's public key must equal it. ToLoadableCertificate picks the source by LocationType:
 * inline PEM for Database and AcmeDB, files for Disk. It returns a SHA-256 hash of the material
 * alongside the pair. JSON decoding reads locationDetails only after every key is seen, because
 * locationType chooses which details record the inner "details" object becomes.
 */
#include "ds/certificate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/text.h"

namespace ds {

std::string_view String(CertificateLocation l) {
  switch (l) {
    case CertificateLocation::Database: return "Database";
    case CertificateLocation::Disk: return "Disk";
    case CertificateLocation::AcmeDB: return "ACME-DB";
  }
  // Reached for a value that no case names, for example a locationType number read from JSON.
  return "Unknown";
}

std::string_view String(AcmeState s) {
  switch (s) {
    case AcmeState::PrepareCheck: return "Prepare check";
    case AcmeState::Obtaining: return "Obtaining";
    case AcmeState::Obtained: return "Obtained";
    case AcmeState::Failed: return "Failed";
    case AcmeState::Revoked: return "Revoked";
    case AcmeState::Expired: return "Expired";
  }
  return "Unknown";
}

// ---------------------------------------------------------------------------
// PEM

namespace {

// type is the text between "-----BEGIN " and the closing "-----", and der is the decoded body.
struct PemBlock {
  std::string type;
  std::string der;
};

// Only the standard alphabet is accepted. The URL-safe '-' and '_' give -1 and so fail decoding.
int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict base64 with '=' padding; white space between characters is skipped.
bool decodeBase64(std::string_view in, std::string* out) {
  // Only space, tab, CR and LF are dropped. Any other byte must be in the alphabet or be '='.
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    clean += c;
  }
  // Unpadded base64 is rejected here, because the cleaned length must be a multiple of four.
  if (clean.size() % 4 != 0) return false;
  out->clear();
  out->reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; j++) {
      char c = clean[i + j];
      if (c == '=') {
        // Padding only in the last group, only at its end.
        if (i + 4 != clean.size() || j < 2) return false;
        v[j] = 0;
        pad++;
      } else {
        // A data character after '=' in the same group, as in "AB=C", is rejected.
        if (pad) return false;
        v[j] = b64Value(c);
        if (v[j] < 0) return false;
      }
    }
    // Four 6-bit values fill 24 bits. For example, "TWFu" gives 19, 22, 5 and 46, which is
    // 0x4D616E, the bytes 'M', 'a', 'n'.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out->push_back(static_cast<char>(n >> 16));
    // One '=' drops the third byte and two drop the last two, so "TQ==" yields one byte.
    if (pad < 2) out->push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out->push_back(static_cast<char>(n & 0xff));
  }
  return true;
}

// Splits `text` into its PEM blocks in order. A "-----BEGIN" must start a
// line; text between blocks and malformed blocks are skipped. Header lines
// ("Key: value") before a block's body are skipped too.
std::vector<PemBlock> pemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  static constexpr std::string_view kBegin = "-----BEGIN ";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t b = text.find(kBegin, pos);
    if (b == std::string_view::npos) break;
    // A BEGIN marker that does not start a line is stepped over, and the search continues after
    // it.
    if (b != 0 && text[b - 1] != '\n') {
      pos = b + kBegin.size();
      continue;
    }
    size_t typeStart = b + kBegin.size();
    size_t eol = text.find('\n', typeStart);
    std::string_view line = text.substr(typeStart, eol == std::string_view::npos ? std::string_view::npos
                                                                                 : eol - typeStart);
    line = base::trimSpace(line);
    // pos moves past the marker before any check. A rejected candidate therefore cannot loop, and
    // the next search starts after it.
    pos = typeStart;
    // The size check keeps the substr below from underflowing when the line is shorter than
    // "-----".
    if (eol == std::string_view::npos || line.size() < 5 || !base::endsWith(line, "-----")) continue;
    std::string type(line.substr(0, line.size() - 5));
    // The END marker must repeat the same type text, so BEGIN CERTIFICATE paired with END PRIVATE
    // KEY finds no end and is skipped.
    std::string endMarker = "-----END " + type + "-----";
    size_t bodyStart = eol + 1;
    size_t e = text.find(endMarker, bodyStart);
    // END must start a line, or sit directly at bodyStart for an empty body.
    if (e == std::string_view::npos || (e != bodyStart && text[e - 1] != '\n')) continue;
    std::string_view body = text.substr(bodyStart, e - bodyStart);
    // Optional RFC 1421 headers, ended by an empty line.
    size_t firstNl = body.find('\n');
    std::string_view firstLine = body.substr(0, firstNl);
    // A colon in the first body line marks headers. The body then starts after the first blank
    // line, LF LF or LF CR LF, and with no blank line the block is skipped.
    if (firstLine.find(':') != std::string_view::npos) {
      size_t blank = body.find("\n\n");
      size_t blankCr = body.find("\n\r\n");
      // npos is the largest size_t, so min picks whichever blank-line form exists, and stays npos
      // only if neither does.
      size_t cut = std::min(blank, blankCr);
      if (cut == std::string_view::npos) continue;
      body = body.substr(cut + (cut == blank ? 2 : 3));
    }
    PemBlock blk;
    blk.type = std::move(type);
    // After a base64 failure, pos is still just past this BEGIN, so scanning resumes inside the
    // rejected block.
    if (!decodeBase64(body, &blk.der)) continue;
    blocks.push_back(std::move(blk));
    // Only after a good block does scanning resume past its END marker.
    pos = e + endMarker.size();
  }
  return blocks;
}

// Matches "PRIVATE KEY" and any type ending in " PRIVATE KEY", such as "RSA PRIVATE KEY" or "EC
// PRIVATE KEY".
bool isKeyType(std::string_view t) { return t == "PRIVATE KEY" || base::endsWith(t, " PRIVATE KEY"); }

EvpPkeyPtr parseKey(const std::string& der) {
  // Each attempt must consume the whole DER. Trailing bytes make it count as a failure.
  auto tryType = [&](int type) -> EvpPkeyPtr {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* k = d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size()));
    if (k && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
      EVP_PKEY_free(k);
      return nullptr;
    }
    return EvpPkeyPtr(k);
  };
  // The first form that parses in full wins: PKCS #1 RSA, then the PKCS #8 wrapper, then SEC 1 EC.
  if (auto k = tryType(EVP_PKEY_RSA)) return k;  // PKCS #1
  {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (info) {
      EVP_PKEY* k = nullptr;
      // The PKCS #8 info is converted only when it used every byte, and it is freed in both cases.
      if (p == reinterpret_cast<const unsigned char*>(der.data()) + der.size()) k = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
      if (k) return EvpPkeyPtr(k);
    }
  }
  return tryType(EVP_PKEY_EC);  // SEC 1
}

base::Result<LoadableCertificate> keyPairFromBlocks(const std::vector<PemBlock>& certBlocks,
                                                    const PemBlock* keyBlock) {
  auto invalid = [](std::string m) { return base::Fail(std::move(m), base::ErrorKind::Invalid); };
  LoadableCertificate out;
  for (const auto& b : certBlocks) {
    // Blocks of other types are passed over, such as the key in concatenated input. The chain
    // keeps the input order of the certificates.
    if (b.type != "CERTIFICATE") continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
    // One bad CERTIFICATE block, including one with trailing bytes, fails the whole load.
    // X509_free accepts null.
    if (!x || p != reinterpret_cast<const unsigned char*>(b.der.data()) + b.der.size()) {
      X509_free(x);
      return invalid("tls: failed to parse certificate: malformed certificate");
    }
    out.chain.emplace_back(x);
  }
  if (out.chain.empty()) {
    // No PEM data at all and PEM without a certificate block get different messages.
    if (certBlocks.empty()) return invalid("tls: failed to find any PEM data in certificate input");
    return invalid("tls: failed to find \"CERTIFICATE\" PEM block in certificate input");
  }
  if (!keyBlock) return invalid("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input");
  out.key = parseKey(keyBlock->der);
  if (!out.key) return invalid("tls: failed to parse private key");
  // Only the first certificate in the chain is compared with the key. The get0 call does not
  // transfer ownership.
  EVP_PKEY* pub = X509_get0_pubkey(out.chain.front().get());
  // EVP_PKEY_eq returns 1 only for a match, so 0 and every negative result count as a mismatch.
  if (!pub || EVP_PKEY_eq(pub, out.key.get()) != 1) {
    return invalid("tls: private key does not match public key");
  }
  return out;
}

}  // namespace

base::Result<LoadableCertificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  auto certBlocks = pemBlocks(certPEM);
  auto keyBlocks = pemBlocks(keyPEM);
  const PemBlock* key = nullptr;
  // Only the first key-like block of the key text is used. The certificate text is never searched
  // for a key.
  for (const auto& b : keyBlocks) {
    if (isKeyType(b.type)) {
      key = &b;
      break;
    }
  }
  return keyPairFromBlocks(certBlocks, key);
}

// The hash covers the certificate and key texts themselves; for Disk these are the file contents,
// not the paths. They are wrapped in a small JSON document and hashed with SHA-256, and the digest
// is written as lowercase hex, 64 characters. Equal inputs always give equal hashes.
std::string CertificateHash(std::string_view certMaterial, std::string_view keyMaterial) {
  std::string doc = "{\"cpath\":";
  AppendJSONString(doc, certMaterial);
  doc += ",\"pkpath\":";
  AppendJSONString(doc, keyMaterial);
  doc += '}';
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(doc.data(), doc.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(n * 2);
  for (unsigned int i = 0; i < n; i++) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// ---------------------------------------------------------------------------
// JSON

namespace {

FieldDecoder::Fn intoLocation(CertificateLocation* out) {
  return [out](const ojson& v, const std::string& where) -> base::Result<> {
    int64_t n = 0;
    // This reuses the int64 decoder, so type errors read like those of any number field. Any
    // number is cast as it is, and String reports names outside the enum as "Unknown".
    if (auto r = into(&n)(v, where); !r) return r;
    *out = static_cast<CertificateLocation>(n);
    return {};
  };
}

FieldDecoder::Fn intoState(AcmeState* out) {
  return [out](const ojson& v, const std::string& where) -> base::Result<> {
    int64_t n = 0;
    if (auto r = into(&n)(v, where); !r) return r;
    *out = static_cast<AcmeState>(n);
    return {};
  };
}

FieldDecoder::Fn intoList(std::vector<std::string>* out) {
  return [out](const ojson& v, const std::string& where) -> base::Result<> {
    std::optional<std::vector<std::string>> list;
    // FQDNs holds a plain vector. The list goes through the optional-list decoder and is moved in.
    if (auto r = into(&list)(v, where); !r) return r;
    *out = std::move(*list);
    return {};
  };
}

base::Result<> decodeDetails(const ojson& v, DatabaseDetails& d) {
  return FieldDecoder("DatabaseDetails")
      .field("certificate", into(&d.Certificate))
      .field("privateKey", into(&d.PrivateKey))
      .field("separatePrivateKey", into(&d.SeparatePrivateKey))
      .decode(v);
}

base::Result<> decodeDetails(const ojson& v, DiskDetails& d) {
  return FieldDecoder("DiskDetails")
      .field("certificatePath", into(&d.CertificatePath))
      .field("privateKeyPath", into(&d.PrivateKeyPath))
      .field("separatePrivateKey", into(&d.SeparatePrivateKey))
      .decode(v);
}

base::Result<> decodeDetails(const ojson& v, DatabaseACMEDetails& d) {
  return FieldDecoder("DatabaseACMEDetails")
      .field("certificate", into(&d.Certificate))
      .field("privateKey", into(&d.PrivateKey))
      .field("separatePrivateKey", into(&d.SeparatePrivateKey))
      .field("fqdns", intoList(&d.FQDNs))
      .field("acmeId", into(&d.AcmeID))
      .field("renewCheck", into(&d.RenewCheck))
      .field("renewStart", into(&d.RenewStart))
      .field("retryCount", into(&d.RetryCount))
      .field("valid", into(&d.Valid))
      .field("state", intoState(&d.State))
      .field("error", into(&d.Error))
      .field("httpChallenge", into(&d.HTTP))
      .field("dnsChallenge", into(&d.DNS))
      .field("renewed_at", into(&d.RenewedAt))
      .field("updated_at", into(&d.UpdatedAt))
      .field("maxRetries", into(&d.MaxRetries))
      .decode(v);
}

ojson detailsJSON(const DatabaseDetails& d) {
  ojson o = ojson::object();
  o["certificate"] = d.Certificate;
  o["privateKey"] = d.PrivateKey;
  o["separatePrivateKey"] = d.SeparatePrivateKey;
  return o;
}

ojson detailsJSON(const DiskDetails& d) {
  ojson o = ojson::object();
  o["certificatePath"] = d.CertificatePath;
  o["privateKeyPath"] = d.PrivateKeyPath;
  o["separatePrivateKey"] = d.SeparatePrivateKey;
  return o;
}

ojson detailsJSON(const DatabaseACMEDetails& d) {
  ojson o = ojson::object();
  o["certificate"] = d.Certificate;
  o["privateKey"] = d.PrivateKey;
  o["separatePrivateKey"] = d.SeparatePrivateKey;
  o["fqdns"] = toJSON(std::optional<std::vector<std::string>>(d.FQDNs));
  o["acmeId"] = d.AcmeID;
  o["renewCheck"] = toJSON(d.RenewCheck);
  o["renewStart"] = toJSON(d.RenewStart);
  o["retryCount"] = d.RetryCount;
  o["valid"] = d.Valid;
  // Enums are written as their integer values, which intoState and intoLocation read back.
  o["state"] = static_cast<int64_t>(d.State);
  o["error"] = d.Error;
  o["httpChallenge"] = d.HTTP;
  o["dnsChallenge"] = d.DNS;
  o["renewed_at"] = toJSON(d.RenewedAt);
  o["updated_at"] = toJSON(d.UpdatedAt);
  o["maxRetries"] = d.MaxRetries;
  return o;
}

}  // namespace

base::Result<CertificateTLS> CertificateTLS::FromJSON(const ojson& v) {
  CertificateTLS c;
  // locationDetails is kept raw because its shape depends on locationType, which may come later in
  // the object.
  ojson rawDetails;
  bool haveDetails = false;
  auto r = FieldDecoder("CertificateTLS")
               .field("id", into(&c.ID))
               .field("name", into(&c.Name))
               .field("serial", into(&c.Serial))
               .field("commonName", into(&c.CommonName))
               .field("san", into(&c.SAN))
               .field("cipherSuites", into(&c.CipherSuites))
               .field("minVersion", into(&c.MinVersion))
               .field("maxVersion", into(&c.MaxVersion))
               .field("sha", into(&c.SHA))
               .field("loadAllSans", into(&c.LoadAllSANs))
               .field("notBefore", into(&c.NotBefore))
               .field("notAfter", into(&c.NotAfter))
               .field("upstreamValidations", into(&c.UpstreamValidations))
               .field("locationType", intoLocation(&c.LocationType))
               .field("createdAt", into(&c.CreatedAt))
               .field("updatedAt", into(&c.UpdatedAt))
               .field("locationDetails",
                      [&](const ojson& d, const std::string&) -> base::Result<> {
                        rawDetails = d;
                        haveDetails = true;
                        return {};
                      })
               .field("extended", into(&c.Extended))
               .decode(v);
  if (!r) return base::Fail(r.error());
  if (v.is_object()) {
    // A JSON null for "locationDetails" is skipped by the field decoder, but it
    // still counts as present: it gives an empty details record.
    for (const auto& [k, item] : v.items()) {
      if (base::iequals(k, "locationDetails") && item.is_null()) haveDetails = true;
    }
  }
  // Without the key, LocationDetails stays absent.
  if (!haveDetails) return c;
  ojson inner;
  // The wrapper object is decoded first. Its "details" value is then read as the record that
  // LocationType chooses.
  auto outer = FieldDecoder("CertificateLocationDetails").field("details", into(&inner)).decode(rawDetails);
  if (!outer) return base::Fail(outer.error());
  CertificateLocationDetails details;
  base::Result<> dr;
  switch (c.LocationType) {
    case CertificateLocation::Database: {
      DatabaseDetails d;
      dr = decodeDetails(inner, d);
      details.Details = std::move(d);
      break;
    }
    case CertificateLocation::Disk: {
      DiskDetails d;
      dr = decodeDetails(inner, d);
      details.Details = std::move(d);
      break;
    }
    case CertificateLocation::AcmeDB: {
      DatabaseACMEDetails d;
      dr = decodeDetails(inner, d);
      details.Details = std::move(d);
      break;
    }
    // For an unknown location number, details stays monostate and dr stays a default success.
    // LocationDetails becomes present but empty.
    default:
      break;
  }
  if (!dr) return base::Fail(dr.error());
  c.LocationDetails = std::move(details);
  return c;
}

base::Result<CertificateTLS> CertificateTLS::UnmarshalJSON(std::string_view text) {
  auto v = ParseJSON(text);
  if (!v) return base::Fail(v.error());
  return FromJSON(*v);
}

ojson CertificateTLS::ToJSON() const {
  ojson o = ojson::object();
  o["id"] = ID;
  o["name"] = Name;
  o["serial"] = Serial;
  o["commonName"] = CommonName;
  o["san"] = toJSON(SAN);
  o["cipherSuites"] = toJSON(CipherSuites);
  o["minVersion"] = MinVersion;
  o["maxVersion"] = MaxVersion;
  // sha, createdAt, updatedAt and extended are written only when set. Every other key is always
  // written.
  if (!SHA.empty()) o["sha"] = SHA;
  o["loadAllSans"] = LoadAllSANs;
  o["notBefore"] = toJSON(NotBefore);
  o["notAfter"] = toJSON(NotAfter);
  o["upstreamValidations"] = toJSON(UpstreamValidations);
  o["locationType"] = static_cast<int64_t>(LocationType);
  if (CreatedAt) o["createdAt"] = toJSON(CreatedAt);
  if (UpdatedAt) o["updatedAt"] = toJSON(UpdatedAt);
  // locationDetails is always written, as {} when absent or monostate, so decoding the output
  // again always finds the key.
  ojson details = ojson::object();
  if (LocationDetails) {
    std::visit(
        [&](const auto& d) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(d)>, std::monostate>) {
            details["details"] = detailsJSON(d);
          }
        },
        LocationDetails->Details);
  }
  o["locationDetails"] = std::move(details);
  if (!Extended.is_null()) o["extended"] = Extended;
  return o;
}

std::string CertificateTLS::MarshalJSON() const { return ds::MarshalJSON(ToJSON()); }

// ---------------------------------------------------------------------------
// Details access and loading

namespace {

template <class D>
base::Result<D> detailsOf(const CertificateTLS& c, CertificateLocation want, const char* notSet) {
  // Three separate errors, checked in order: wrong type, details not set, and a variant that does
  // not match the type.
  if (c.LocationType != want) {
    return base::Fail(fmt::format("wrong locationType: {}", String(c.LocationType)));
  }
  if (!c.LocationDetails || std::holds_alternative<std::monostate>(c.LocationDetails->Details)) {
    return base::Fail(notSet);
  }
  // Returns a copy of the details record.
  if (const D* d = std::get_if<D>(&c.LocationDetails->Details)) return *d;
  return base::Fail(fmt::format("LocationDetails does not match LocationType: {}", String(c.LocationType)));
}

base::Result<std::string> readWholeFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited across exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::fromErrno(errno, fmt::format("open {}", path)));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return base::Fail(base::Error::fromErrno(e, fmt::format("read {}", path)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// One text holding both the chain and the key.
base::Result<LoadableCertificate> concatenatedKeyPair(std::string_view pem) {
  auto blocks = pemBlocks(pem);
  bool haveCert = false;
  const PemBlock* key = nullptr;
  for (const auto& b : blocks) {
    // Matching here is by substring. A "TRUSTED CERTIFICATE" block sets haveCert, yet
    // keyPairFromBlocks takes only exact "CERTIFICATE" and would then report that no certificate
    // block was found.
    if (b.type.find("CERTIFICATE") != std::string::npos) haveCert = true;
    // The first block whose type contains "PRIVATE KEY" is chosen, even if its type fails
    // isKeyType.
    if (!key && b.type.find("PRIVATE KEY") != std::string::npos) key = &b;
  }
  if (!haveCert) return base::Fail("Could not find certificate block in PEM", base::ErrorKind::Invalid);
  if (!key) return base::Fail("Could not find private key block in PEM", base::ErrorKind::Invalid);
  // The key block goes through the same key-input rule as a separate key
  // PEM: its type must be "PRIVATE KEY" or end in " PRIVATE KEY".
  return keyPairFromBlocks(blocks, isKeyType(key->type) ? key : nullptr);
}

base::Result<LoadableCertificate> loadInline(std::string_view cert, std::string_view key, bool separate) {
  // With separate set, the chain and key come from two texts. Otherwise the whole PEM is in cert
  // and key is ignored.
  if (separate) return X509KeyPair(cert, key);
  return concatenatedKeyPair(cert);
}

}  // namespace

base::Result<DatabaseDetails> CertificateTLS::GetDatabaseDetails() const {
  return detailsOf<DatabaseDetails>(*this, CertificateLocation::Database, "database details not set");
}
base::Result<DiskDetails> CertificateTLS::GetDiskDetails() const {
  return detailsOf<DiskDetails>(*this, CertificateLocation::Disk, "disk details not set");
}
base::Result<DatabaseACMEDetails> CertificateTLS::GetDatabaseACMEDetails() const {
  return detailsOf<DatabaseACMEDetails>(*this, CertificateLocation::AcmeDB, "ACME details not set");
}

base::Result<std::string> CertificateTLS::ToLoadableCertificate(LoadableCertificate& out) const {
  // out is reset first, so a failed call leaves an empty pair rather than an earlier one.
  out = LoadableCertificate{};
  base::Result<LoadableCertificate> pair;
  std::string certMaterial, keyMaterial;
  switch (LocationType) {
    case CertificateLocation::Database: {
      auto d = GetDatabaseDetails();
      if (!d) return base::Fail(d.error());
      pair = loadInline(d->Certificate, d->PrivateKey, d->SeparatePrivateKey);
      // The material is moved only after loadInline, because loadInline works on views of these
      // same strings.
      certMaterial = std::move(d->Certificate);
      keyMaterial = std::move(d->PrivateKey);
      break;
    }
    case CertificateLocation::AcmeDB: {
      auto d = GetDatabaseACMEDetails();
      if (!d) return base::Fail(d.error());
      pair = loadInline(d->Certificate, d->PrivateKey, d->SeparatePrivateKey);
      certMaterial = std::move(d->Certificate);
      keyMaterial = std::move(d->PrivateKey);
      break;
    }
    case CertificateLocation::Disk: {
      auto d = GetDiskDetails();
      if (!d) return base::Fail(d.error());
      auto cert = readWholeFile(d->CertificatePath);
      if (!cert) return base::Fail(cert.error());
      certMaterial = std::move(*cert);
      if (d->SeparatePrivateKey) {
        auto key = readWholeFile(d->PrivateKeyPath);
        if (!key) return base::Fail(key.error());
        keyMaterial = std::move(*key);
        pair = X509KeyPair(certMaterial, keyMaterial);
      } else {
        // keyMaterial stays empty here, so the hash covers the file text and an empty key.
        pair = concatenatedKeyPair(certMaterial);
      }
      break;
    }
    default:
      // Unknown LocationType values cannot be loaded.
      return base::Fail("Could not parse certificate");
  }
  if (!pair) return base::Fail(pair.error());
  out = std::move(*pair);
  // The hash is produced only after the pair loaded.
  return CertificateHash(certMaterial, keyMaterial);
}

// ---------------------------------------------------------------------------
// Names, suites, versions

std::vector<std::string> CertificateTLS::SNINames() const {
  std::vector<std::string> names;
  // Names are trimmed and lowercased, and empty ones are dropped. A name equal to one already kept
  // is skipped, CommonName first, then SAN order. For example, " A.example " with SAN
  // ["a.example","b.example"] gives ["a.example","b.example"].
  auto add = [&](std::string_view raw) {
    std::string n = base::toLower(base::trimSpace(raw));
    if (n.empty()) return;
    for (const auto& have : names) {
      if (have == n) return;
    }
    names.push_back(std::move(n));
  };
  add(CommonName);
  if (SAN) {
    for (const auto& s : *SAN) add(s);
  }
  return names;
}

// Linear search with exact, case-sensitive names. An unknown name gives nullopt.
std::optional<uint16_t> CipherSuiteFromName(std::string_view name) {
  static constexpr std::pair<std::string_view, uint16_t> kSuites[] = {
      {"TLS_AES_128_GCM_SHA256", 0x1301},
      {"TLS_AES_256_GCM_SHA384", 0x1302},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xc009},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xc00a},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xc013},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xc014},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xc02b},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xc02c},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xc02f},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xc030},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca8},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca9},
  };
  for (const auto& [n, code] : kSuites) {
    if (n == name) return code;
  }
  return std::nullopt;
}

std::optional<std::vector<uint16_t>> CertificateTLS::GetCipherSuitesAsUint16() const {
  // An absent list and an empty one both give nullopt. Unknown names are dropped, so a list of
  // only unknown names gives a present, empty vector.
  if (!CipherSuites || CipherSuites->empty()) return std::nullopt;
  std::vector<uint16_t> codes;
  for (const auto& n : *CipherSuites) {
    if (auto c = CipherSuiteFromName(n)) codes.push_back(*c);
  }
  return codes;
}

// "TLSv1.1" gives 0x0302 and "TLSv1.2" gives 0x0303. Any other text, "" included, gives 0x0304,
// which is TLS 1.3.
uint16_t TLSVersionFromName(std::string_view name) {
  if (name == "TLSv1.1") return 0x0302;
  if (name == "TLSv1.2") return 0x0303;
  return 0x0304;
}

// Both bounds use the same mapping, so an unset MinVersion and an unset MaxVersion each become TLS
// 1.3.
uint16_t CertificateTLS::GetMinVersionAsUint16() const { return TLSVersionFromName(MinVersion); }
uint16_t CertificateTLS::GetMaxVersionAsUint16() const { return TLSVersionFromName(MaxVersion); }

}  // namespace ds
