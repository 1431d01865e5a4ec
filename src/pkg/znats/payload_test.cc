/*
 * Tests the payload helpers: encoding of texts, null, JSON values and records; gzip round trips,
 * multi-member streams and magic-byte recognition; the error prefix gunzipData returns for each
 * kind of failure; the decompression cap; and how decodePayload and decodeReply treat plain,
 * gzipped, null, empty and malformed payloads.
 */
#include "znats/payload.h"

#include <gtest/gtest.h>

namespace znats {
namespace {

// A small record in the form the bus records have.
struct Rec {
  // payloadTypeName returns this value for Rec.
  static constexpr std::string_view kTypeName = "test.Rec";
  std::string Name;
  int64_t N = 0;
  // MarshalJSON and FromJSON together make Rec satisfy JSONRecord, which lets the template
  // overload of encodePayload accept it.
  std::string MarshalJSON() const { return ds::MarshalJSON(ds::ojson{{"name", Name}, {"n", N}}); }
  static base::Result<Rec> FromJSON(const ds::ojson& j) {
    Rec r;
    ds::FieldDecoder d("Rec");
    d.field("name", ds::into(&r.Name)).field("n", ds::into(&r.N));
    if (auto e = d.decode(j); !e) return base::Fail(e.error());
    return r;
  }
};

TEST(Payload, Encoding) {
  EXPECT_EQ(*encodePayload("raw <text>"), "raw <text>");
  EXPECT_EQ(*encodePayload(std::string_view("")), "");
  EXPECT_EQ(*encodePayload(nullptr), "null");
  EXPECT_EQ(*encodePayload(ds::ojson::object()), "{}");
  EXPECT_EQ(*encodePayload(Rec{"a<b", 3}), R"({"name":"a\u003cb","n":3})");
}

TEST(Payload, GzipRoundTripAndRecognition) {
  std::string text(10000, 'x');
  auto z = gzipData(text);
  ASSERT_TRUE(z);
  EXPECT_TRUE(isGzipped(*z));
  // 10000 copies of one byte compress well, so the gzip output must be shorter than the input.
  EXPECT_LT(z->size(), text.size());
  EXPECT_EQ(*gunzipData(*z), text);
  EXPECT_EQ(*gunzipData(*gzipData("")), "");
  // Two members read as one stream, as gzip tools write appended files.
  EXPECT_EQ(*gunzipData(*gzipData("ab") + *gzipData("cd")), "abcd");

  EXPECT_FALSE(isGzipped(""));
  // A single byte is below the two-byte minimum, even though it is the first magic byte.
  EXPECT_FALSE(isGzipped("\x1f"));
  EXPECT_FALSE(isGzipped("\x8b\x1f"));
  EXPECT_TRUE(isGzipped("\x1f\x8b"));
}

TEST(Payload, GunzipErrors) {
  // The gzip trailer is a 4-byte CRC-32 followed by a 4-byte length, so size-6 falls inside the
  // CRC. Flipping that byte yields zlib's data-check error, which gunzipData maps to "invalid
  // checksum".
  std::string good = *gzipData(std::string(5000, 'y') + "tail");
  std::string badCRC = good;
  badCRC[badCRC.size() - 6] ^= 0x55;
  std::string badMethod = good;
  // Byte 2 is the compression method. An invalid value fails while the header is still being
  // parsed, so the error carries the "gzip reader" prefix.
  badMethod[2] = 7;
  // Half of good still holds a complete header, so running out of input counts as a body EOF.
  // Trailing junk after a member is caught by the magic check between members.
  struct Case {
    std::string name, data, prefix;
  } cases[] = {
      {"magic only", "\x1f\x8b", "gzip reader: unexpected EOF"},
      {"bad method", badMethod, "gzip reader: "},
      {"truncated body", good.substr(0, good.size() / 2), "gzip read: unexpected EOF"},
      {"bad checksum", badCRC, "gzip read: gzip: invalid checksum"},
      {"garbage after member", good + "junk-junk-junk", "gzip read: gzip: invalid header"},
  };
  for (const auto& c : cases) {
    auto r = gunzipData(c.data);
    ASSERT_FALSE(r) << c.name;
    // rfind with position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().message();
  }
}

TEST(Payload, DecompressionIsCapped) {
  // 100000 zero bytes shrink to a tiny stream whose first inflate already fills the 16 KiB buffer,
  // which trips the 4096 cap. A limit of exactly 100000 passes, because out may reach the limit
  // but not exceed it.
  std::string z = *gzipData(std::string(100000, '\0'));
  auto r = gunzipData(z, 4096);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "gzip read: decompressed payload exceeds the limit of 4096 bytes");
  EXPECT_TRUE(gunzipData(z, 100000));

  // The default cap stops a bomb that inflates to far more than any bus
  // message can hold.
  std::string bomb = *gzipData(std::string(kMaxDecompressedSize + 1, '\0'));
  EXPECT_LT(bomb.size(), size_t{100000});
  // decodePayload uses the default limit, so the cap error comes back before any JSON parsing.
  auto b = decodePayload<Rec>(bomb);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("exceeds the limit"), std::string::npos);
}

TEST(Payload, DecodeRecords) {
  // The expectations require FieldDecoder to match "NAME" to the name field and to skip the
  // unknown "other" key.
  auto plain = decodePayload<Rec>(R"({"NAME":"a","n":2,"other":true})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Name, "a");
  EXPECT_EQ(plain->N, 2);

  auto zipped = decodePayload<Rec>(*gzipData(R"({"name":"z"})"));
  ASSERT_TRUE(zipped);
  EXPECT_EQ(zipped->Name, "z");

  EXPECT_EQ(*decodePayload<std::string>(*gzipData("raw")), "raw");
  // A lone 0x1f is not gzipped, so the string path returns it unchanged.
  EXPECT_EQ(*decodePayload<std::string>("\x1f"), "\x1f");

  struct Case {
    std::string name, data, contains;
  } bad[] = {
      {"single 0x1f is read as JSON", "\x1f", "invalid JSON"},
      {"magic only", "\x1f\x8b", "gzip reader: "},
      {"malformed", "{", "invalid JSON"},
      {"empty", "", "invalid JSON"},
      {"null", "null", "payload is JSON null"},
      {"wrong type", R"({"n":"x"})", "cannot unmarshal"},
      {"not an object", "[1]", "cannot unmarshal"},
  };
  for (const auto& c : bad) {
    auto r = decodePayload<Rec>(c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.contains), std::string::npos) << c.name << ": " << r.error().message();
  }
}

TEST(Payload, DecodeReply) {
  Rec r{"kept", 7};
  EXPECT_TRUE(decodeReply("", "_INBOX.controller.X", r));
  EXPECT_EQ(r.Name, "kept");
  EXPECT_TRUE(decodeReply("null", "_INBOX.controller.X", r));
  EXPECT_EQ(r.Name, "kept");
  // The reply is decoded into a fresh Rec, so N drops back to 0 instead of keeping 7.
  EXPECT_TRUE(decodeReply(*gzipData(R"({"name":"new"})"), "_INBOX.controller.X", r));
  EXPECT_EQ(r.Name, "new");
  EXPECT_EQ(r.N, 0);

  auto e = decodeReply("\x1f\x8b", "_INBOX.controller.X", r);
  ASSERT_FALSE(e);
  // decodeReply prefixes the subject to gunzipData's own error text.
  EXPECT_EQ(e.error().message(), "gzip decompress reply on subject _INBOX.controller.X: gzip reader: unexpected EOF");
  EXPECT_FALSE(decodeReply("{", "r", r));
}

}  // namespace
}  // namespace znats
