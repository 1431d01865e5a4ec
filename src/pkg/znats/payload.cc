/*
 * Compresses and decompresses bus payloads with zlib's gzip wrapper. A file-local RAII class owns
 * each z_stream and ends it on every return path in gzipData and gunzipData. gzipData deflates the
 * whole input in one Z_FINISH call into a buffer sized from deflateBound. gunzipData inflates one
 * member after another into a 16 KiB scratch buffer, checks the running total against the caller's
 * limit, and maps zlib failures to "gzip reader" errors for the header or "gzip read" errors for
 * the body.
 */
#include "znats/payload.h"

#include <zlib.h>

#include <fmt/format.h>

namespace znats {

namespace {

// Owns a zlib stream; ends it on every way out.
class ZStream {
 public:
  enum Mode { kDeflate, kInflate };
  explicit ZStream(Mode mode) : mode_(mode) {}
  ~ZStream() {
    // ok_ is only true after a successful init, so a stream that failed or never started is not
    // passed to deflateEnd or inflateEnd.
    if (!ok_) return;
    if (mode_ == kDeflate) {
      deflateEnd(&s_);
    } else {
      inflateEnd(&s_);
    }
  }
  // Copying is deleted so that two owners never end the same stream.
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;

  // 16 + MAX_WBITS selects the gzip wrapper in both directions.
  int init() {
    int rc = mode_ == kDeflate
                 ? deflateInit2(&s_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY)
                 : inflateInit2(&s_, 16 + MAX_WBITS);
    ok_ = rc == Z_OK;
    return rc;
  }
  z_stream* operator->() { return &s_; }
  z_stream* get() { return &s_; }

 private:
  Mode mode_;
  z_stream s_{};
  bool ok_ = false;
};

// The stream's own message names the specific failure, such as "incorrect data check", so it is
// preferred over zError's generic text for the return code.
std::string zText(const z_stream* s, int rc) {
  if (s->msg != nullptr) return s->msg;
  return zError(rc);
}

}  // namespace

base::Result<std::string> gzipData(std::string_view data) {
  ZStream z(ZStream::kDeflate);
  if (int rc = z.init(); rc != Z_OK) {
    return base::Fail(base::Wrap("gzip write", base::Error(zError(rc))));
  }
  std::string out;
  // The buffer is the deflateBound worst case plus 32 bytes of slack. The whole result should come
  // from one Z_FINISH call, and any return other than Z_STREAM_END is reported as "gzip close".
  out.resize(deflateBound(z.get(), data.size()) + 32);
  // zlib's next_in is non-const, but deflate only reads through it.
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z->avail_in = static_cast<uInt>(data.size());
  z->next_out = reinterpret_cast<Bytef*>(out.data());
  z->avail_out = static_cast<uInt>(out.size());
  int rc = deflate(z.get(), Z_FINISH);
  if (rc != Z_STREAM_END) {
    return base::Fail(base::Wrap("gzip close", base::Error(zText(z.get(), rc))));
  }
  // total_out counts the bytes written since init, which trims the bound-sized buffer down to the
  // real stream length.
  out.resize(z->total_out);
  return out;
}

bool isGzipped(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

base::Result<std::string> gunzipData(std::string_view data, size_t limit) {
  auto headerError = [](std::string text) {
    return base::Fail(base::Wrap("gzip reader", base::Error(std::move(text), base::ErrorKind::Invalid)));
  };
  auto bodyError = [](std::string text) {
    return base::Fail(base::Wrap("gzip read", base::Error(std::move(text), base::ErrorKind::Invalid)));
  };
  // A gzip header is at least 10 bytes long, so shorter input is refused before zlib runs. For
  // example, "\x1f\x8b" gives "gzip reader: unexpected EOF".
  if (data.size() < 10) return headerError("unexpected EOF");

  ZStream z(ZStream::kInflate);
  if (int rc = z.init(); rc != Z_OK) return headerError(zError(rc));

  std::string out;
  char buf[16384];
  size_t pos = 0;  // start of the current member in `data`
  while (true) {
    // inflateGetHeader must be called again after each init or reset. head.done turns 1 once the
    // member's header is fully parsed, and later failures use it to choose between a header error
    // and a body error.
    gz_header head{};
    inflateGetHeader(z.get(), &head);
    // Input restarts at the offset where this member begins.
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    z->avail_in = static_cast<uInt>(data.size() - pos);
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      z->next_out = reinterpret_cast<Bytef*>(buf);
      z->avail_out = sizeof buf;
      rc = inflate(z.get(), Z_NO_FLUSH);
      // got is the number of bytes this inflate call wrote into buf.
      size_t got = sizeof buf - z->avail_out;
      // out never grows past limit, because each append is checked first, so the subtraction
      // cannot wrap. For example, with limit 4096, out at 4000 and got 200, the check is 200 > 96
      // and the call fails.
      if (got > limit - out.size()) {
        return bodyError(fmt::format("decompressed payload exceeds the limit of {} bytes", limit));
      }
      out.append(buf, got);
      // A member that finishes with its last output returns here, before the Z_BUF_ERROR check.
      if (rc == Z_STREAM_END) break;
      if (rc == Z_BUF_ERROR) {
        // No progress with room to write: the input ended inside the member.
        return head.done == 1 ? bodyError("unexpected EOF") : headerError("unexpected EOF");
      }
      if (rc != Z_OK) {
        std::string text = zText(z.get(), rc);
        if (head.done != 1) return headerError("gzip: invalid header (" + text + ")");
        if (text == "incorrect data check" || text == "incorrect length check") {
          return bodyError("gzip: invalid checksum");
        }
        return bodyError("flate: corrupt input (" + text + ")");
      }
    }
    // avail_in is the count of unread bytes, so pos lands just past this member's trailer. If pos
    // equals the size, the input ended exactly at the end of the member.
    pos = data.size() - z->avail_in;
    if (pos == data.size()) break;
    // Another member follows; anything else after a member is garbage.
    if (data.size() - pos < 10) return bodyError("gzip: invalid header");
    if (!isGzipped(data.substr(pos))) return bodyError("gzip: invalid header");
    // inflateReset starts a new member on the same stream. Output keeps appending to out, so the
    // limit applies to the total across all members.
    if (inflateReset(z.get()) != Z_OK) return bodyError("gzip: invalid header");
  }
  return out;
}

}  // namespace znats
