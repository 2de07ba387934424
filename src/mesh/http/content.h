// The serving of a file's content over HTTP: conditional requests, byte ranges and the content
// type, as browsers, caches and download tools expect them.
//
// ServeContent answers GET and HEAD with the file's bytes:
// - "Last-Modified" is the modification time (none when unknown); the conditions are weighed in
//   the standard order: "If-Match", else "If-Unmodified-Since" (412 when false); "If-None-Match"
//   (304 for GET and HEAD, 412 otherwise, when a tag matches; only "*" can, since no tag is sent),
//   else "If-Modified-Since" (304 when not newer, to the second); "If-Range" (a date equal to the
//   modification time keeps the range, anything else drops it).
// - "Content-Type" is the one already set, else the type of the name's extension, else the type
//   sniffed from the first 512 bytes.
// - "Range: bytes=..." gives 206 with "Content-Range" for one range, and a "multipart/byteranges"
//   body with one part per range for several; a range that starts past the end gives 416 with
//   "Content-Range: bytes */SIZE" (an empty file ignores it), a malformed one 416 "invalid range".
//   Ranges that add up to more than the file, or more ranges than MaxRanges(), are ignored and the
//   whole file is sent.
// The body is streamed from the file (see ResponseWriter::Stream): a file is never held in memory.
//
// Thread-safe: ServeContent shares nothing between requests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "mesh/http/request.h"
#include "mesh/http/response.h"
#include "mesh/http/webfs.h"

namespace mesh::http {

// The most byte ranges that one request is served (MESH_HTTP_MAX_RANGES, MESH-HTTP-MAX-RANGES,
// mesh.http.max.ranges, mesh_http_max_ranges, mesh-http-max-ranges; a whole number from 1; 100
// by default), read once.
size_t MaxRanges();

// Answers r with the content of file. REQUIRES: file is at its start.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::chrono::system_clock::time_point mod_time, std::shared_ptr<File> file);

// The content type of a file name's extension (".html", with its dot), the letter case as given
// first and then in lower case: the common web types, then the system's /etc/mime.types; a text
// type gets "; charset=utf-8". Empty when none is known.
std::string TypeByExtension(std::string_view ext);

// An HTTP date (the preferred form "Sun, 06 Nov 1994 08:49:37 GMT", or the two obsolete ones) as
// whole seconds since the epoch; false when s is none of them.
bool ParseHTTPTime(std::string_view s, int64_t* seconds);

// The preferred form of an HTTP date.
std::string HTTPTime(int64_t seconds);

}  // namespace mesh::http
