#pragma once
// How payloads travel on the bus: texts and bytes as they are, records as
// JSON, optionally compressed with gzip. A payload is compressed exactly when
// it starts with the two gzip magic bytes 0x1f 0x8b; nothing else marks it.
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "ds/peer_json.h"

namespace znats {

// The most a compressed payload may grow to when decompressed. The bus itself
// limits messages to a few megabytes; anything that inflates beyond this is a
// decompression bomb, not a configuration.
inline constexpr size_t kMaxDecompressedSize = size_t{64} << 20;

// A record that travels as JSON: it writes its compact JSON text and is
// decoded from a parsed JSON value.
template <class T>
concept JSONRecord = requires(const T& v, const ds::ojson& j) {
  { v.MarshalJSON() } -> std::convertible_to<std::string>;
  { T::FromJSON(j) } -> std::same_as<base::Result<T>>;
};

// The bytes of a payload: a text goes out byte for byte, a JSON record as its
// compact JSON, "null" for no value.
inline base::Result<std::string> encodePayload(std::string_view text) { return std::string(text); }
inline base::Result<std::string> encodePayload(const std::string& text) { return text; }
inline base::Result<std::string> encodePayload(const char* text) { return std::string(text); }
inline base::Result<std::string> encodePayload(std::nullptr_t) { return std::string("null"); }
inline base::Result<std::string> encodePayload(const ds::ojson& value) { return ds::MarshalJSON(value); }
template <JSONRecord T>
base::Result<std::string> encodePayload(const T& value) {
  return std::string(value.MarshalJSON());
}

// One gzip stream (RFC 1952) at the default level. Errors: "gzip write: %w",
// "gzip close: %w".
base::Result<std::string> gzipData(std::string_view data);

// encodePayload, then gzipData.
template <class T>
base::Result<std::string> encodeGzipPayload(const T& value) {
  auto raw = encodePayload(value);
  if (!raw) return raw;
  return gzipData(*raw);
}

// True when `data` is at least two bytes long and starts with 0x1f 0x8b.
bool isGzipped(std::string_view data);

// Decompresses a whole gzip stream (several members are concatenated).
// Errors: "gzip reader: %w" for a bad or truncated header, "gzip read: %w"
// for a bad or truncated body, a bad checksum, or output beyond `limit`
// bytes (the last of kind Invalid, like the others).
base::Result<std::string> gunzipData(std::string_view data, size_t limit = kMaxDecompressedSize);

// The name a payload type is logged under (%T): "ds.UIServerConfig".
template <class T>
std::string_view payloadTypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (requires { T::kTypeName; }) {
    return T::kTypeName;
  } else {
    return "unknown";
  }
}

// Decodes a payload into a fresh T: gunzip when gzipped, then the bytes as
// they are for std::string, else JSON. A payload that is the JSON literal
// null is refused ("payload is JSON null"): a broadcast without a record
// must not count as an empty one.
template <class T>
base::Result<T> decodePayload(std::string_view data) {
  std::string inflated;
  if (isGzipped(data)) {
    auto r = gunzipData(data);
    if (!r) return base::Fail(r.error());
    inflated = std::move(*r);
    data = inflated;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string(data);
  } else {
    auto json = ds::ParseJSON(data);
    if (!json) return base::Fail(json.error());
    if (json->is_null()) return base::Fail("payload is JSON null", base::ErrorKind::Invalid);
    return T::FromJSON(*json);
  }
}

// Decodes a reply into `result`: an empty reply (or JSON null) leaves it
// untouched, any other is decoded into a fresh T that replaces it.
// Errors: "gzip decompress reply on subject %s: %w" and the JSON decoder's.
template <class T>
base::Result<> decodeReply(std::string_view data, std::string_view reply, T& result) {
  if (data.empty()) return {};
  std::string inflated;
  if (isGzipped(data)) {
    auto r = gunzipData(data);
    if (!r) return base::Fail(base::Wrap(std::string("gzip decompress reply on subject ") + std::string(reply),
                                         r.error()));
    inflated = std::move(*r);
    data = inflated;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    result = std::string(data);
    return {};
  } else {
    auto json = ds::ParseJSON(data);
    if (!json) return base::Fail(json.error());
    if (json->is_null()) return {};
    auto v = T::FromJSON(*json);
    if (!v) return base::Fail(v.error());
    result = std::move(*v);
    return {};
  }
}

}  // namespace znats
