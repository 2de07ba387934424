// Fuzz target: requests read off the wire as the server reads them before any route: the bounded
// parser fed the bytes in pieces (the first byte chooses their size), the framing refusals, the
// request line, the body built from what the parser gives (chunked or not), and the headers bound
// into the request and its header map; up to eight requests one after the other, as pipelined.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "mesh/http/binding.h"
#include "mesh/http/forward.h"
#include "mesh/http/request.h"
#include "mesh/http/wire.h"
#include "mesh/log/log.h"

namespace {

namespace bh = boost::beast::http;
using namespace mesh::http;

constexpr uint64_t kBodyLimit = uint64_t{1} << 20;

// Reads one request from in at *off; false when the bytes end the connection (a refusal, a
// failure, or nothing more to read).
bool ReadOne(std::string_view in, size_t* off, size_t step) {
  RequestParser parser;
  Request request;
  std::optional<BodyBuilder> body;
  char chunk[4096];
  boost::beast::error_code ec;
  const auto on_header = [&] {
    if (!FramingRefusal(parser).empty() || !ReadRequestLine(parser, request)) return false;
    body.emplace(kBodyLimit);
    return true;
  };
  size_t window = step;
  while (!parser.is_done()) {
    if (parser.is_header_done()) {
      if (!body && !on_header()) return false;
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
    }
    const size_t left = in.size() - *off;
    if (left == 0) {
      // The peer went away before the request ended.
      parser.put_eof(ec);
      (void)Refusal(ec);
      return false;
    }
    const size_t used = parser.put(boost::asio::buffer(in.data() + *off, std::min(window, left)), ec);
    *off += used;
    if (body) {
      const size_t got = sizeof chunk - parser.get().body().size;
      if (got > 0 && body->Append(std::string_view(chunk, got))) return false;
    }
    if (ec == bh::error::need_more) {
      // The parser takes a header or a chunk's size line whole: offer it more.
      if (used == 0) {
        if (window >= left) {
          parser.put_eof(ec);
          (void)Refusal(ec);
          return false;
        }
        window += step;
      }
      ec = {};
      continue;
    }
    if (ec == bh::error::need_buffer) ec = {};
    if (ec) {
      (void)Refusal(ec);
      return false;
    }
    window = step;
  }
  if (!body && !on_header()) return false;
  request.headers = std::move(static_cast<bh::fields&>(parser.get()));
  (void)HeadersOf(request);
  (void)ContentTypeOf(request);
  auto built = body->Finish();
  return !built.err && parser.keep_alive();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mesh::log::SetLevel(mesh::log::Level::kFatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // 1 to 64 bytes at a time, or everything at once.
  const size_t step = data[0] < 0xc0 ? 1 + data[0] % 64 : size;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t off = 0;
  for (int i = 0; i < 8 && off < in.size(); ++i)
    if (!ReadOne(in, &off, step)) break;
  return 0;
}
