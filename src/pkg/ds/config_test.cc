/*
 * Tests the JSON encoding and decoding of Config records, the typed reading of an override text,
 * and the text forms of TypedValue and FormatFloat. Encoding is checked for key order and for
 * which keys drop out when empty, and a written record is parsed back to show that it reads as the
 * same record. Decoding is checked for case-insensitive keys, nulls, unknown keys and the exact
 * wording of type errors. GetOverride is driven by a table of data types and texts, where each row
 * expects either a TypedValue or an exact error message.
 */
#include "ds/config.h"

#include <gtest/gtest.h>

namespace ds {
namespace {

TEST(Config, EncodesInDeclaredOrderLeavingOutEmpty) {
  Config c;
  c.ID = 7;
  c.Flag = "cache";
  c.HasOverride = true;
  c.Override = "1h";
  c.DataType = "time.duration";
  c.SetFrom = "override";
  c.Type = "ui-server";
  // The expected text shows that id, configSetID, name, value, fallbackConfigSetID,
  // fallbackSetFrom and detected appear even when zero or empty. An absent Detected list is
  // written as null, while fallbackValue, default, description, overridable, error and createdAt
  // are left out.
  EXPECT_EQ(EncodeConfigList(ConfigList(std::vector<Config>{c})),
            R"([{"id":7,"configSetID":0,"hasOverride":true,"type":"ui-server","name":"","flag":"cache",)"
            R"("override":"1h","value":"","fallbackConfigSetID":0,"fallbackSetFrom":"",)"
            R"("dataType":"time.duration","setFrom":"override","detected":null}])");

  Config full = c;
  full.FallbackValue = "<a&b>";
  full.Default = "168h0m0s";
  full.Description = "d";
  full.Overridable = true;
  full.Error = "e";
  // An empty but present list is written as [] rather than null, so the optional keeps absent and
  // empty apart.
  full.Detected = std::vector<std::string>{};
  // The fraction .500 prints back as .5 because trailing zeros of the nanoseconds are trimmed.
  full.CreatedAt = *ParseRFC3339("2026-12-16T06:23:13.500Z");
  std::string out;
  AppendConfigJSON(out, full);
  EXPECT_EQ(out,
            R"({"id":7,"configSetID":0,"hasOverride":true,"type":"ui-server","name":"","flag":"cache",)"
            R"("override":"1h","value":"","fallbackValue":"\u003ca\u0026b\u003e","fallbackConfigSetID":0,)"
            R"("fallbackSetFrom":"","dataType":"time.duration","setFrom":"override","default":"168h0m0s",)"
            R"("description":"d","overridable":true,"error":"e","detected":[],)"
            R"("createdAt":"2026-12-16T06:23:13.5Z"})");
  // What we write reads back as the same record.
  auto back = ParseConfigList("[" + out + "]");
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(back->has_value());
  // Equality covers every field, including the zone offset kept inside Time.
  EXPECT_EQ((**back)[0], full);

  // A list with no value encodes as null, and an empty list encodes as [].
  EXPECT_EQ(EncodeConfigList(ConfigList()), "null");
  EXPECT_EQ(EncodeConfigList(ConfigList(std::vector<Config>{})), "[]");
}

TEST(Config, DecodesKeysWithoutRegardToCase) {
  // The upper- and mixed-case keys still match. The unknown key is skipped even though its value
  // is an object, the null name leaves the default, and a null inside detected becomes an empty
  // string.
  auto list = ParseConfigList(
      R"([{"FLAG":"log","HasOverride":true,"override":"Debug","datatype":"string","unknown":{"x":1},)"
      R"("setfrom":"configset","configsetid":12,"detected":["a",null],"name":null}, null])");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ((*list)->size(), 2u);
  const Config& c = (**list)[0];
  EXPECT_EQ(c.Flag, "log");
  EXPECT_TRUE(c.HasOverride);
  EXPECT_EQ(c.Override, "Debug");
  EXPECT_EQ(c.DataType, "string");
  EXPECT_EQ(c.SetFrom, "configset");
  EXPECT_EQ(c.ConfigSetID, 12);
  EXPECT_EQ(c.Detected, (std::vector<std::string>{"a", ""}));
  // A null element of the list decodes as a default Config.
  EXPECT_EQ((**list)[1], Config{});

  // A top-level null is a success that holds no list.
  auto absent = ParseConfigList("null");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

TEST(Config, DecodeErrors) {
  const char* bad[] = {
      R"({"flag":"x"})",            // not a list
      R"([{"id":"7"}])",            // string into integer
      R"([{"id":1.5}])",            // fraction into integer
      R"([{"id":9223372036854775808}])",
      R"([{"hasOverride":"true"}])",
      R"([{"detected":"a"}])",
      R"([{"createdAt":"yesterday"}])",
      R"([7])",
      R"([{"flag":)",               // not JSON at all
  };
  // Each text must fail. 9223372036854775808 is read as unsigned and is one above INT64_MAX, so
  // the int64 reader rejects it.
  for (const char* text : bad) EXPECT_FALSE(ParseConfigList(text)) << text;
  // The message names the record and the registered key, and the JSON kind of the value comes from
  // kindName.
  EXPECT_EQ(ParseConfigList(R"([{"id":"7"}])").error().message(),
            "json: cannot unmarshal string into field Config.id of type int64");
}

TEST(Config, GetOverride) {
  struct Case {
    const char* dataType;
    const char* override;
    TypedValue want;
    const char* error;
  } cases[] = {
      {"string", " As Is ", TypedValue::ofText(" As Is "), nullptr},
      {"int", "-42", TypedValue::ofInt64(-42), nullptr},
      {"int64", "9223372036854775807", TypedValue::ofInt64(INT64_MAX), nullptr},
      {"int64", "9223372036854775808", {}, "value must be an integer (e.g. 10) for f"},
      {"int32", "2147483648", {}, "value must be an integer (e.g. 10) for f"},
      {"int32", "-2147483648", TypedValue::ofInt64(-2147483648LL), nullptr},
      {"int", "0x10", {}, "value must be an integer (e.g. 10) for f"},
      {"int", "1_000", {}, "value must be an integer (e.g. 10) for f"},
      {"uint", "18446744073709551615", TypedValue::ofUint64(UINT64_MAX), nullptr},
      {"uint32", "4294967296", {}, "value must be an integer (e.g. 10) for f"},
      {"uint", "-1", {}, "value must be an integer (e.g. 10) for f"},
      {"float64", "10.11", TypedValue::ofFloat64(10.11), nullptr},
      {"float64", "1e3", TypedValue::ofFloat64(1000), nullptr},
      {"float32", "1e39", {}, "value must be a float (e.g. 10.11) for f"},
      {"float64", "ten", {}, "value must be a float (e.g. 10.11) for f"},
      {"bool", "True", TypedValue::ofBool(true), nullptr},
      {"bool", "0", TypedValue::ofBool(false), nullptr},
      {"bool", "yes", {}, "value must be a boolean ('true' or 'false') for f"},
      {"time.duration", "1h", TypedValue::ofDuration(std::chrono::hours(1)), nullptr},
      {"time.duration", "1", {}, "value must be a duration (e.g. 10s) for f"},
      {"", "anything", {}, nullptr},
      {"Time.Duration", "1h", {}, nullptr},
  };
  // The flag "f" ends every error text. The rows with an empty data type and with "Time.Duration"
  // expect no error and a TypedValue with no value, so data type names only match in their exact
  // spelling.
  for (const Case& c : cases) {
    Config cfg;
    cfg.Flag = "f";
    cfg.DataType = c.dataType;
    cfg.Override = c.override;
    auto v = cfg.GetOverride();
    if (c.error) {
      ASSERT_FALSE(v) << c.dataType << " " << c.override;
      EXPECT_EQ(v.error().message(), c.error);
    } else {
      ASSERT_TRUE(v) << c.dataType << " " << c.override << ": " << v.error().message();
      EXPECT_EQ(*v, c.want) << c.dataType << " " << c.override << " gave " << v->String();
    }
  }
}

TEST(TypedValue, TextForms) {
  // A default TypedValue has kind None.
  EXPECT_EQ(TypedValue().String(), "<nil>");
  EXPECT_EQ(TypedValue::ofDuration(std::chrono::hours(168)).String(), "168h0m0s");
  EXPECT_EQ(TypedValue::ofBool(true).String(), "true");
  EXPECT_EQ(TypedValue::ofInt(-3).String(), "-3");
  EXPECT_EQ(TypedValue::ofDuration({}).typeName(), "time.Duration");
  // The payloads are equal, but the kinds differ, so the values differ.
  EXPECT_FALSE(TypedValue::ofInt(1) == TypedValue::ofInt64(1));
  EXPECT_EQ(FormatFloat(0.1, false), "0.1");
  // An exponent of 21 reaches the default expLimit and switches to e-notation, while 1e20, with an
  // exponent of 20, stays plain.
  EXPECT_EQ(FormatFloat(1e21, false), "1e+21");
  EXPECT_EQ(FormatFloat(1e20, false), "100000000000000000000");
  // With expLimit 6, the exponent 6 already switches to e-notation.
  EXPECT_EQ(FormatFloat(1e6, false, 6), "1e+06");
  // The exponent -5 is below -4, so e-notation is used.
  EXPECT_EQ(FormatFloat(0.00001, false), "1e-05");
  EXPECT_EQ(FormatFloat(-2.5, false), "-2.5");
  EXPECT_EQ(FormatFloat(0, false), "0");
  // is32 gives the shortest digits of the 32-bit float, not of the double.
  EXPECT_EQ(FormatFloat(3.4028234663852886e38, true), "3.4028235e+38");
}

}  // namespace
}  // namespace ds
