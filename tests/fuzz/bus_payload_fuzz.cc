// Bus payloads as they arrive from the network: gzip recognition and
// decompression (with its size cap) and the JSON decoders of the records
// ui-server subscribes to and requests. Nothing may crash or grow without
// bound, and every record that decodes must encode to a text that decodes
// and encodes to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ds/bus_payloads.h"
#include "log/log.h"
#include "znats/payload.h"

namespace {

class Discard : public ulog::Writer {
 public:
  void writeLine(std::string_view) override {}
};

template <class T>
void roundTrip(std::string_view data) {
  auto v = znats::decodePayload<T>(data);
  if (!v) return;
  // A certificate record without details but with an inline location type
  // writes "locationDetails":{}, which reads back as empty details: one
  // round trip may normalise, the second must change nothing.
  auto first = znats::decodePayload<T>(v->MarshalJSON());
  if (!first) std::abort();
  std::string once = first->MarshalJSON();
  auto again = znats::decodePayload<T>(once);
  if (!again) std::abort();
  if (again->MarshalJSON() != once) std::abort();
  // The reply path reads the same bytes into an existing record.
  T into;
  if (!znats::decodeReply(once, "_INBOX.controller.fuzz", into)) std::abort();
  if (into.MarshalJSON() != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ulog::InitNewLogger(std::make_shared<Discard>(), ulog::kDebug);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the decoder; the rest is the payload.
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  switch (bytes[0] % 6) {
    case 0:
      roundTrip<ds::UIServerConfig>(data);
      break;
    case 1:
      roundTrip<ds::ACMEChallengeSolution>(data);
      break;
    case 2:
      roundTrip<ds::UIServerSSOResponse>(data);
      break;
    case 3:
      roundTrip<ds::UIServerSSORequest>(data);
      break;
    case 4: {
      // Compressed input: the cap holds, and what inflates re-compresses
      // to something that inflates back to it.
      auto out = znats::gunzipData(data, 1 << 20);
      if (!out) return 0;
      if (out->size() > (1 << 20)) std::abort();
      auto z = znats::gzipData(*out);
      if (!z || !znats::isGzipped(*z)) std::abort();
      auto back = znats::gunzipData(*z, 1 << 20);
      if (!back || *back != *out) std::abort();
      break;
    }
    default: {
      // Any payload wrapped in gzip decodes exactly like the plain one.
      auto z = znats::gzipData(data);
      if (!z) std::abort();
      auto plain = znats::decodePayload<ds::UIServerConfig>(data);
      auto zipped = znats::decodePayload<ds::UIServerConfig>(*z);
      if (znats::isGzipped(data)) break;  // the plain one is itself compressed
      if (plain.has_value() != zipped.has_value()) std::abort();
      if (plain && plain->MarshalJSON() != zipped->MarshalJSON()) std::abort();
      break;
    }
  }
  return 0;
}
