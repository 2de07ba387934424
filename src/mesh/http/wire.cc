// The reading of a request off the wire: the bounded parser and the refusals before routing.
#include "mesh/http/wire.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/parse.hpp>

namespace mesh::http {

namespace beast = ::boost::beast;
namespace bh = ::boost::beast::http;

RequestParser::RequestParser() {
  header_limit(kHeaderLimit);
  body_limit(::boost::none);
}

void RequestParser::on_field_impl(bh::field name, beast::string_view name_string, beast::string_view value,
                                  beast::error_code& ec) {
  if (name_string.size() > kFieldLimit || value.size() > kFieldLimit) {
    ec = bh::error::header_limit;
    return;
  }
  get().insert(name, name_string, value);
}

std::string_view Refusal(const beast::error_code& ec) {
  if (ec == bh::error::header_limit) return "431 Request Header Fields Too Large";
  if (ec.category() == beast::error_code(bh::error::end_of_stream).category() &&
      ec != bh::error::end_of_stream && ec != bh::error::partial_message)
    return "400 Bad Request";
  return {};
}

std::string_view FramingRefusal(const RequestParser& parser) {
  const auto& header = parser.get();
  auto [first, last] = header.equal_range(bh::field::transfer_encoding);
  if (first == last) return {};
  // A body whose end the chunked coding does not give would be read up to the end of the
  // connection by one party and as no body by another: the rest would pass for a request.
  if (!parser.chunked() || header.version() < 11) return "400 Bad Request";
  for (auto it = first; it != last; ++it)
    for (beast::string_view coding : bh::token_list{it->value()})
      if (!beast::iequals(coding, "chunked")) return "501 Not Implemented";
  return {};
}

bool ReadRequestLine(const RequestParser& parser, Request& request) {
  const auto& header = parser.get();
  request.method = std::string(header.method_string());
  request.target = std::string(header.target());
  request.version = header.version();
  if (request.target == "*") return request.method == "OPTIONS";
  ::boost::system::result<::boost::urls::url_view> url =
      request.target.starts_with("/") ? ::boost::urls::parse_origin_form(request.target)
                                      : ::boost::urls::parse_absolute_uri(request.target);
  if (!url) return false;
  request.path = url->path();
  if (request.path.empty()) request.path.push_back('/');
  request.query = std::string(url->encoded_query());
  return true;
}

}  // namespace mesh::http
