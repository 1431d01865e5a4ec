/*
 * Round-trip tests for the bus records. Each test parses a JSON text, decodes it through the
 * record's FromJSON, checks the fields, then compares the exact MarshalJSON text. Together they
 * pin case-insensitive key matching, ignored unknown keys, null versus [] for optional lists,
 * escaping of HTML-sensitive characters, and errors for values of the wrong JSON type.
 */
#include "ds/bus_payloads.h"

#include <gtest/gtest.h>

namespace ds {
namespace {

// A parse failure and a decode failure both come back as a failed Result, so a test cannot tell
// them apart.
template <class T>
base::Result<T> decode(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return base::Fail(j.error());
  return T::FromJSON(*j);
}

TEST(BusPayloads, ACMEChallengeSolution) {
  // "NAME" checks case-insensitive key matching, and "x" checks that an unknown key is ignored.
  auto s = decode<ACMEChallengeSolution>(R"({"NAME":"tok","domain":"a.example","content":"body<&>","x":1})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "tok");
  EXPECT_EQ(s->Domain, "a.example");
  EXPECT_EQ(s->Solution, "body<&>");
  // The output keys are lowercase and in declared order, and <&> is escaped even though the input
  // held the characters raw.
  EXPECT_EQ(s->MarshalJSON(), R"({"name":"tok","domain":"a.example","content":"body\u003c\u0026\u003e"})");
  // A number where a string is expected fails the whole decode.
  EXPECT_FALSE(decode<ACMEChallengeSolution>(R"({"content":5})"));
}

TEST(BusPayloads, SSORecords) {
  EXPECT_EQ((UIServerSSORequest{"acme", "https://ui.example/sso/callback"}.MarshalJSON()),
            R"({"org":"acme","callback":"https://ui.example/sso/callback"})");
  // A null "error" leaves Error empty, and the key is then missing from the output.
  auto r = decode<UIServerSSOResponse>(
      R"({"orgId":42,"hasIdp":true,"loginURL":"https://idp/x?a=1&b=2","stateToken":"s:t","error":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->OrgID, 42);
  EXPECT_TRUE(r->HasIDP);
  EXPECT_EQ(r->LoginURL, "https://idp/x?a=1&b=2");
  EXPECT_EQ(r->StateToken, "s:t");
  EXPECT_EQ(r->Error, "");
  EXPECT_EQ(r->MarshalJSON(),
            R"({"orgId":42,"hasIdp":true,"loginURL":"https://idp/x?a=1\u0026b=2","stateToken":"s:t"})");
  UIServerSSOResponse failed;
  failed.Error = "no such org";
  EXPECT_EQ(failed.MarshalJSON(),
            R"({"orgId":0,"hasIdp":false,"loginURL":"","stateToken":"","error":"no such org"})");
  // A quoted number is not accepted for an int64 field, and the message must name the field.
  auto bad = decode<UIServerSSOResponse>(R"({"orgId":"42"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("orgId"), std::string::npos);
}

TEST(BusPayloads, UIServerConfig) {
  // An empty object leaves both optional lists absent, and both are written as null.
  auto empty = decode<UIServerConfig>("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Configs);
  EXPECT_FALSE(empty->Certificates);
  EXPECT_EQ(empty->MarshalJSON(), R"({"configs":null,"certificates":null})");

  // "Configs" with a capital C still matches. Empty lists stay present and are written as [].
  auto lists = decode<UIServerConfig>(R"({"Configs":[],"certificates":[]})");
  ASSERT_TRUE(lists);
  EXPECT_EQ(lists->MarshalJSON(), R"({"configs":[],"certificates":[]})");

  auto full = decode<UIServerConfig>(
      R"({"configs":[{"flag":"cache","hasOverride":true,"override":"1h","dataType":"time.duration","setFrom":"override"}],)"
      R"("certificates":[{"id":7,"name":"c1","commonName":"a.example","locationType":1,)"
      R"("locationDetails":{"details":{"certificate":"PEM","privateKey":"KEY","separatePrivateKey":true}}}]})");
  ASSERT_TRUE(full) << full.error().message();
  ASSERT_EQ(full->Configs->size(), 1u);
  EXPECT_EQ((*full->Configs)[0].Flag, "cache");
  EXPECT_TRUE((*full->Configs)[0].HasOverride);
  ASSERT_EQ(full->Certificates->size(), 1u);
  EXPECT_EQ((*full->Certificates)[0].ID, 7);
  EXPECT_EQ((*full->Certificates)[0].Name, "c1");
  // What is written reads back the same.
  auto again = decode<UIServerConfig>(full->MarshalJSON());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->MarshalJSON(), full->MarshalJSON());

  // Each input must fail: an object where a list belongs, a non-object element, a wrong type
  // nested in a config, and top-level values that are not objects.
  for (auto bad : {R"({"configs":{}})", R"({"certificates":{}})", R"({"certificates":[1]})",
                   R"({"configs":[{"hasOverride":"yes"}]})", "[]", "5"}) {
    EXPECT_FALSE(decode<UIServerConfig>(bad)) << bad;
  }
}

}  // namespace
}  // namespace ds
