#include "ds/certificate.h"

#include <gtest/gtest.h>

#include "ds/test_certs.h"

namespace ds {
namespace {

using testcerts::Material;

const Material& ecCert() {
  static Material m = testcerts::make("www.example.test", {"www.example.test", "alt.example.test"});
  return m;
}
const Material& rsaCert() {
  static Material m = testcerts::make("rsa.example.test", {}, "rsa");
  return m;
}

CertificateTLS dbRecord(std::string cert, std::string key, bool separate) {
  CertificateTLS c;
  c.ID = 7;
  c.Name = "db";
  c.LocationType = CertificateLocation::Database;
  c.LocationDetails = CertificateLocationDetails{DatabaseDetails{std::move(cert), std::move(key), separate}};
  return c;
}

std::string errorOf(const CertificateTLS& c) {
  LoadableCertificate out;
  auto r = c.ToLoadableCertificate(out);
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(out.empty());
  return r ? std::string() : r.error().message();
}

TEST(CipherSuites, NamesToCodes) {
  struct Case {
    std::optional<std::vector<std::string>> names;
    std::optional<std::vector<uint16_t>> want;
  } cases[] = {
      {std::vector<std::string>{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "bogus"}, std::vector<uint16_t>{0xc02f}},
      {std::vector<std::string>{"bogus"}, std::vector<uint16_t>{}},
      {std::vector<std::string>{}, std::nullopt},
      {std::nullopt, std::nullopt},
      // exact names only; repeats kept; TLS 1.3 names accepted
      {std::vector<std::string>{"tls_ecdhe_rsa_with_aes_128_gcm_sha256", "TLS_AES_128_GCM_SHA256",
                                "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256"},
       std::vector<uint16_t>{0x1301, 0xcca9, 0x1301}},
  };
  for (const auto& tc : cases) {
    CertificateTLS c;
    c.CipherSuites = tc.names;
    EXPECT_EQ(c.GetCipherSuitesAsUint16(), tc.want);
  }
}

TEST(Versions, NamesToCodes) {
  std::pair<std::string, uint16_t> cases[] = {
      {"TLSv1.1", 0x0302}, {"TLSv1.2", 0x0303}, {"TLSv1.3", 0x0304}, {"TLSv1.0", 0x0304},
      {"", 0x0304},        {"tlsv1.2", 0x0304}, {"TLSv1.2 ", 0x0304},
  };
  for (const auto& [name, code] : cases) {
    CertificateTLS c;
    c.MinVersion = name;
    c.MaxVersion = name;
    EXPECT_EQ(c.GetMinVersionAsUint16(), code) << name;
    EXPECT_EQ(c.GetMaxVersionAsUint16(), code) << name;
  }
}

TEST(SNINames, TrimLowerDedupe) {
  CertificateTLS c;
  c.CommonName = "  WWW.Example.COM ";
  c.SAN = std::vector<std::string>{"www.example.com", "second.example.com", "", "  ", "*.Example.com"};
  c.LoadAllSANs = false;
  EXPECT_EQ(c.SNINames(), (std::vector<std::string>{"www.example.com", "second.example.com", "*.example.com"}));
  c.SAN.reset();
  c.LoadAllSANs = true;
  EXPECT_EQ(c.SNINames(), std::vector<std::string>{"www.example.com"});
  CertificateTLS none;
  EXPECT_TRUE(none.SNINames().empty());
}

TEST(Json, DecodesDetailsByLocationType) {
  auto c = CertificateTLS::UnmarshalJSON(R"({
    "ID": 12, "name": "n", "commonName": "a.test", "san": ["b.test"], "cipherSuites": null,
    "minVersion": "TLSv1.2", "notAfter": "2026-12-16T06:23:13.5+01:00", "unknownKey": {"x": 1},
    "locationType": 1,
    "locationDetails": {"Details": {"certificate": "C", "privatekey": "K", "separatePrivateKey": true}},
    "extended": {"agents": [1, 2]}})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->ID, 12);
  EXPECT_EQ(c->SAN, std::vector<std::string>{"b.test"});
  EXPECT_FALSE(c->CipherSuites.has_value());
  ASSERT_TRUE(c->NotAfter);
  EXPECT_EQ(FormatRFC3339(*c->NotAfter), "2026-12-16T06:23:13.5+01:00");
  auto d = c->GetDatabaseDetails();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Certificate, "C");
  EXPECT_EQ(d->PrivateKey, "K");
  EXPECT_TRUE(d->SeparatePrivateKey);
  EXPECT_EQ(c->Extended["agents"][1], 2);

  // Disk with the keys of a database record: empty paths, loading fails on the file system.
  auto disk = CertificateTLS::UnmarshalJSON(
      R"({"locationType": 2, "locationDetails": {"details": {"certificate": "C", "privateKey": "K"}}})");
  ASSERT_TRUE(disk);
  auto dd = disk->GetDiskDetails();
  ASSERT_TRUE(dd);
  EXPECT_EQ(dd->CertificatePath, "");
  EXPECT_EQ(errorOf(*disk), "open : No such file or directory");

  // ACME with its underscore keys.
  auto acme = CertificateTLS::UnmarshalJSON(
      R"({"locationType": 3, "locationDetails": {"details": {"fqdns": ["a", "b"], "state": 3,
          "renewed_at": "2026-01-02T03:04:05Z", "httpChallenge": true}}})");
  ASSERT_TRUE(acme);
  auto ad = acme->GetDatabaseACMEDetails();
  ASSERT_TRUE(ad);
  EXPECT_EQ(ad->FQDNs.size(), 2u);
  EXPECT_EQ(String(ad->State), "Obtained");
  EXPECT_TRUE(ad->HTTP);
  ASSERT_TRUE(ad->RenewedAt);

  // Unknown location type: no details, loading says so.
  auto seven = CertificateTLS::UnmarshalJSON(
      R"({"locationType": 7, "locationDetails": {"details": {"certificate": "C"}}})");
  ASSERT_TRUE(seven);
  EXPECT_EQ(String(seven->LocationType), "Unknown");
  EXPECT_EQ(errorOf(*seven), "Could not parse certificate");
}

TEST(Json, EmptyAndAbsentDetails) {
  for (const char* details : {"null", "{}", R"({"details": null})"}) {
    auto c = CertificateTLS::UnmarshalJSON(std::string(R"({"locationType": 1, "locationDetails": )") + details + "}");
    ASSERT_TRUE(c) << details;
    auto d = c->GetDatabaseDetails();
    ASSERT_TRUE(d) << details;
    EXPECT_EQ(d->Certificate, "");
  }
  auto absent = CertificateTLS::UnmarshalJSON(R"({"locationType": 1})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->GetDatabaseDetails().error().message(), "database details not set");
}

TEST(Json, MalformedIsAnError) {
  for (const char* text : {
           R"({"id": "12"})",
           R"({"id": 1.5})",
           R"({"san": "a"})",
           R"({"san": [1]})",
           R"({"notAfter": "yesterday"})",
           R"({"locationType": 1, "locationDetails": "x"})",
           R"({"locationType": 1, "locationDetails": {"details": 5}})",
           R"({"locationType": 1, "locationDetails": {"details": {"separatePrivateKey": "yes"}}})",
           R"({"locationType": 3, "locationDetails": {"details": {"renewCheck": 1}}})",
           R"([1, 2])",
           R"({"id": 1)",
       }) {
    auto c = CertificateTLS::UnmarshalJSON(text);
    EXPECT_FALSE(c) << text;
  }
}

TEST(Json, EncodesAsPeersDo) {
  CertificateTLS c;
  c.ID = 3;
  c.Name = "a<b>&c";
  c.SAN = std::vector<std::string>{};
  c.LocationType = CertificateLocation::Database;
  c.NotAfter = *ParseRFC3339("2026-12-16T06:23:13Z");
  c.LocationDetails = CertificateLocationDetails{DatabaseDetails{"C", "", false}};
  EXPECT_EQ(c.MarshalJSON(),
            R"({"id":3,"name":"a\u003cb\u003e\u0026c","serial":"","commonName":"","san":[],"cipherSuites":null,)"
            R"("minVersion":"","maxVersion":"","loadAllSans":false,"notBefore":null,"notAfter":"2026-12-16T06:23:13Z",)"
            R"("upstreamValidations":null,"locationType":1,"locationDetails":{"details":{"certificate":"C",)"
            R"("privateKey":"","separatePrivateKey":false}}})");
  auto back = CertificateTLS::UnmarshalJSON(c.MarshalJSON());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->MarshalJSON(), c.MarshalJSON());
  CertificateTLS bare;
  bare.SHA = "abc";
  EXPECT_NE(bare.MarshalJSON().find(R"("sha":"abc","loadAllSans")"), std::string::npos);
  EXPECT_NE(bare.MarshalJSON().find(R"("locationDetails":{})"), std::string::npos);
}

TEST(Details, AccessErrors) {
  auto db = dbRecord("C", "K", true);
  EXPECT_EQ(db.GetDiskDetails().error().message(), "wrong locationType: Database");
  EXPECT_EQ(db.GetDatabaseACMEDetails().error().message(), "wrong locationType: Database");
  CertificateTLS mismatch = db;
  mismatch.LocationDetails = CertificateLocationDetails{DiskDetails{}};
  EXPECT_EQ(mismatch.GetDatabaseDetails().error().message(), "LocationDetails does not match LocationType: Database");
  CertificateTLS disk;
  disk.LocationType = CertificateLocation::Disk;
  EXPECT_EQ(disk.GetDiskDetails().error().message(), "disk details not set");
  EXPECT_EQ(errorOf(disk), "disk details not set");
  CertificateTLS acme;
  acme.LocationType = CertificateLocation::AcmeDB;
  acme.LocationDetails = CertificateLocationDetails{};
  EXPECT_EQ(acme.GetDatabaseACMEDetails().error().message(), "ACME details not set");
}

TEST(Load, SeparateAndConcatenated) {
  const auto& m = ecCert();
  LoadableCertificate out;
  auto sep = dbRecord(m.certPEM, m.keyPEM, true).ToLoadableCertificate(out);
  ASSERT_TRUE(sep) << sep.error().message();
  EXPECT_EQ(out.chain.size(), 1u);
  EXPECT_TRUE(out.key);
  EXPECT_EQ(*sep, CertificateHash(m.certPEM, m.keyPEM));

  // Key last, key first, and junk text between blocks: all load the same.
  for (const std::string& both : {m.certPEM + m.keyPEM, "junk\n" + m.keyPEM + "more junk\n" + m.certPEM}) {
    LoadableCertificate o;
    auto r = dbRecord(both, "", false).ToLoadableCertificate(o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(X509_cmp(o.chain.front().get(), out.chain.front().get()), 0);
    EXPECT_EQ(*r, CertificateHash(both, ""));
  }
  // The same concatenated text claiming a separate (empty) key fails.
  EXPECT_NE(errorOf(dbRecord(m.certPEM + m.keyPEM, "", true)), "");
}

TEST(Load, ChainOrderAndTraditionalKeys) {
  const auto& ec = ecCert();
  const auto& rsa = rsaCert();
  LoadableCertificate out;
  // The leaf is the first CERTIFICATE block; the rest is the chain.
  auto r = dbRecord(ec.certPEM + rsa.certPEM, ec.keyPEM, true).ToLoadableCertificate(out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out.chain.size(), 2u);
  for (const Material* m : {&ec, &rsa}) {
    LoadableCertificate o;
    std::string trad = testcerts::traditionalKey(*m);
    auto t = dbRecord(m->certPEM, trad, true).ToLoadableCertificate(o);
    EXPECT_TRUE(t) << trad.substr(0, 40) << (t ? "" : t.error().message());
    auto cat = dbRecord(trad + m->certPEM, "", false).ToLoadableCertificate(o);
    EXPECT_TRUE(cat) << (cat ? "" : cat.error().message());
  }
  // ACME records load like database records.
  CertificateTLS acme;
  acme.LocationType = CertificateLocation::AcmeDB;
  DatabaseACMEDetails ad;
  ad.Certificate = rsa.certPEM + rsa.keyPEM;
  acme.LocationDetails = CertificateLocationDetails{ad};
  EXPECT_TRUE(acme.ToLoadableCertificate(out));
}

TEST(Load, Failures) {
  const auto& ec = ecCert();
  const auto& rsa = rsaCert();
  EXPECT_EQ(errorOf(dbRecord(ec.keyPEM, "", false)), "Could not find certificate block in PEM");
  EXPECT_EQ(errorOf(dbRecord(ec.certPEM, "", false)), "Could not find private key block in PEM");
  EXPECT_EQ(errorOf(dbRecord("", "", false)), "Could not find certificate block in PEM");
  EXPECT_EQ(errorOf(dbRecord(ec.certPEM, rsa.keyPEM, true)), "tls: private key does not match public key");
  // TRUSTED CERTIFICATE passes the block checks but is not a certificate to load.
  std::string trusted = ec.certPEM;
  for (std::string marker : {"BEGIN CERTIFICATE", "END CERTIFICATE"}) {
    trusted.replace(trusted.find(marker), marker.size(), marker.substr(0, 4) + "TRUSTED CERTIFICATE");
  }
  EXPECT_NE(errorOf(dbRecord(trusted + ec.keyPEM, "", false)), "");
  // Broken base64 and a broken DER body.
  std::string broken = ec.certPEM;
  broken[broken.find('\n') + 5] = '!';
  EXPECT_NE(errorOf(dbRecord(broken, ec.keyPEM, true)), "");
  std::string garbage = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_NE(errorOf(dbRecord(garbage, ec.keyPEM, true)), "");
  std::string badKey = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(errorOf(dbRecord(ec.certPEM, badKey, true)), "tls: failed to parse private key");
}

TEST(Load, DiskFiles) {
  const auto& ec = ecCert();
  CertificateTLS c;
  c.LocationType = CertificateLocation::Disk;
  c.LocationDetails = CertificateLocationDetails{DiskDetails{ec.certPath, ec.keyPath, true}};
  LoadableCertificate out;
  auto r = c.ToLoadableCertificate(out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, CertificateHash(ec.certPEM, ec.keyPEM));
  c.LocationDetails = CertificateLocationDetails{DiskDetails{ec.certPath, "/nonexistent/key", true}};
  EXPECT_NE(errorOf(c).find("/nonexistent/key"), std::string::npos);
}

TEST(Hash, EscapesLikePeers) {
  EXPECT_EQ(CertificateHash("a<b&c>", "k\n"), "e67581a71d1c9639de3800bc4dead7f2127009ef1c9973e8c455c63e60c4f12d");
}

TEST(Time, RoundTrip) {
  for (const char* t : {"2026-12-16T06:23:13Z", "2026-12-16T06:23:13.5+01:00", "1999-01-01T00:00:00.000000001-05:30",
                        "2999-12-31T23:59:59.999999999Z", "0001-01-01T00:00:00Z"}) {
    auto p = ParseRFC3339(t);
    ASSERT_TRUE(p) << t;
    EXPECT_EQ(FormatRFC3339(*p), t);
  }
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("2026-12-16T06:23:13.500+00:00")), "2026-12-16T06:23:13.5Z");
  for (const char* bad : {"", "2026-12-16", "2026-13-16T06:23:13Z", "2026-02-30T06:23:13Z", "2026-12-16T06:23:13",
                          "2026-12-16 06:23:13Z", "2026-12-16T06:23:13.Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace ds
