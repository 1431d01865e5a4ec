#pragma once
// The HTTP/1.1 request parser: Beast's parser, filling our Request directly
// (no intermediate field container) and handing body bytes, chunked or not,
// straight into the buffer of the Body::read call that asked for them.
#include <cstddef>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/http.h"

namespace http::detail {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(Request& req, size_t headerLimit);

  // Where the body bytes of the next put() go; copied() says how many did.
  void setSink(char* p, size_t n) {
    sink_ = p;
    space_ = n;
    copied_ = 0;
  }
  size_t copied() const { return copied_; }

  // Header facts the connection checks after the header is parsed.
  bool duplicateHost() const { return hosts_ > 1; }
  bool sawHost() const { return hosts_ > 0; }
  bool sawContentLength() const { return sawContentLength_; }
  bool sawTransferEncoding() const { return sawTransferEncoding_; }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText, boost::beast::string_view target,
                       int version, boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText, boost::beast::string_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  std::size_t take(std::string_view body);

  Request& req_;
  char* sink_ = nullptr;
  size_t space_ = 0;
  size_t copied_ = 0;
  int hosts_ = 0;
  bool sawContentLength_ = false;
  bool sawTransferEncoding_ = false;
};

}  // namespace http::detail
