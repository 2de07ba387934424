// The reading of a request off the wire, before any route sees it: the parser and what the server
// refuses of what the peer sent (a malformed or oversized header, a framing that could make two
// parties read different requests out of the same bytes, a target that does not parse).
//
// Thread-safe: the functions keep no state; a parser belongs to one connection.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <limits>
#include <string_view>

#include "mesh/http/request.h"

namespace mesh::http {

// The longest request header.
inline constexpr uint32_t kHeaderLimit = uint32_t{1} << 20;
// The longest field name or value, of the header and of a chunked body's trailer: Beast's field
// container keeps each within 16-bit offsets.
inline constexpr size_t kFieldLimit = std::numeric_limits<uint16_t>::max() - 2;

// The parser of one request: Beast's, bounded to kHeaderLimit for the header (and the trailer),
// with no bound of its own on the body (each route's is checked by the server). A field longer
// than kFieldLimit fails as a header past its limit (Beast's own container would throw).
class RequestParser final : public ::boost::beast::http::request_parser<::boost::beast::http::buffer_body> {
 public:
  RequestParser();

 private:
  void on_field_impl(::boost::beast::http::field name, ::boost::beast::string_view name_string,
                     ::boost::beast::string_view value, ::boost::beast::error_code& ec) override;
};

// The status line ("400 Bad Request", "431 Request Header Fields Too Large") to answer a request
// that the parser refused with ec; empty when ec only says that the peer went away or the read
// failed, which is answered by closing.
std::string_view Refusal(const ::boost::beast::error_code& ec);

// The status line to refuse a request with whose header is complete, by its framing: a
// "Transfer-Encoding" whose last coding is not chunked, one in an HTTP/1.0 request (400), a coding
// other than chunked (501). Empty when the framing holds.
std::string_view FramingRefusal(const RequestParser& parser);

// Fills request's method, target, version, path and query from the parsed header; false when the
// target is none of the forms a server takes ("*" is taken for OPTIONS only).
bool ReadRequestLine(const RequestParser& parser, Request& request);

}  // namespace mesh::http
