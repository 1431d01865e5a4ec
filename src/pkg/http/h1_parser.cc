/*
 * Beast's basic_parser callbacks write the request line and header fields straight into the
 * Request, and copy body bytes into the sink given by setSink. Host is kept apart from the header
 * list and counted, so duplicates can be spotted later. Content-Length and Transfer-Encoding are
 * only noted as seen. The caller sets the sink before each put() and reads copied() afterwards.
 */
#include "http/h1_parser.h"

#include <algorithm>
#include <cstring>

namespace http::detail {

namespace beast = boost::beast;

RequestParser::RequestParser(Request& req, size_t headerLimit) : req_(req) {
  // header_limit takes a 32-bit value, so larger limits are clamped to UINT32_MAX instead of
  // wrapping around to a small number.
  header_limit(static_cast<std::uint32_t>(std::min<size_t>(headerLimit, UINT32_MAX)));
  // Handlers decide how much body they take.
  body_limit(boost::none);
}

void RequestParser::on_request_impl(beast::http::verb, boost::beast::string_view methodText, boost::beast::string_view target,
                                    int version, beast::error_code&) {
  req_.method.assign(methodText.data(), methodText.size());
  req_.target.assign(target.data(), target.size());
  // Beast encodes the version as major*10+minor, so 11 splits into 1 and 1.
  req_.protoMajor = version / 10;
  req_.protoMinor = version % 10;
}

void RequestParser::on_field_impl(beast::http::field name, boost::beast::string_view nameText, boost::beast::string_view value,
                                  beast::error_code&) {
  switch (name) {
    case beast::http::field::host:
      // Only the first Host value is kept, and Host is never added to headers. Later copies only
      // raise the count that duplicateHost() reports.
      if (++hosts_ == 1) req_.host.assign(value.data(), value.size());
      return;
    case beast::http::field::content_length:
      sawContentLength_ = true;
      break;
    case beast::http::field::transfer_encoding:
      sawTransferEncoding_ = true;
      break;
    default:
      break;
  }
  req_.headers.add(std::string_view(nameText.data(), nameText.size()), std::string_view(value.data(), value.size()));
}

std::size_t RequestParser::take(std::string_view body) {
  // The copy is capped at the space left in the sink. With space 100, copied 60 and 70 bytes
  // offered, 40 are taken. Returning fewer than offered tells Beast the rest was not consumed.
  size_t n = std::min(body.size(), space_ - copied_);
  if (n > 0) std::memcpy(sink_ + copied_, body.data(), n);
  copied_ += n;
  return n;
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, beast::error_code&) { return take(body); }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, beast::error_code&) {
  return take(body);
}

}  // namespace http::detail
