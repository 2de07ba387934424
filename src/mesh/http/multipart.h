// A bounded multipart/form-data parser over a request body.
//
// Values (parts without a file name) are kept in memory, at most MultipartLimits::values bytes in
// all. The files of a body held in a temporary file are slices of that file, not copies (the
// file goes away with the last handle of the body or of a content in it). The files of a body held
// in memory are kept in memory while the files so far fit in MultipartLimits::memory, else written
// to the form's one unlinked temporary file, at most MultipartLimits::spill bytes in all. Part headers, their
// number and the number of parts are bounded too. Malformed input is an error, never a crash or a hang.
//
// Over a body in a file whose BodyMarks serve the boundary, the delimiter after a file (or after a
// part without a name) is found among the marks, and the content itself is never read: only the
// part headers and values are. The form is the same as from a front-to-back read.
//
// Thread-safe: ParseMultipart keeps no state; a parsed form is immutable.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/http/request.h"

namespace mesh::http {

// One uploaded file.
struct FileHeader {
  static constexpr std::string_view kTypeName = "multipart.FileHeader";

  std::string filename;                                 // the part's file name, without directories
  ::boost::beast::http::fields header;                  // the part's own header
  uint64_t size = 0;                                    // the content's length
  std::shared_ptr<const Body> content = Body::Empty();  // never null
};

// A parsed form: values and files by field name, each in the order of the parts.
struct MultipartForm {
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, std::vector<FileHeader>> files;
};

struct MultipartLimits {
  uint64_t memory = uint64_t{32} << 20;  // files copied into memory, in all
  uint64_t values = uint64_t{42} << 20;  // value bytes (names included), in all
  uint64_t spill = uint64_t{2} << 30;    // file bytes copied into temporary files, in all
  size_t parts = 10000;                  // parts, in all
  size_t header = 16384;                 // bytes of one part's header
};

// Errors with a fixed text.
extern const std::string_view kNotMultipart;  // "request Content-Type isn't multipart/form-data"
extern const std::string_view kNoBoundary;    // "no multipart boundary param in Content-Type"
extern const std::string_view kTooLarge;      // "multipart: message too large"

// The boundary of a "multipart/form-data" content type (the whole header value, parameters
// included); fails with kNotMultipart or kNoBoundary.
cause::Result<std::string> MultipartBoundary(std::string_view content_type);

// Parses body as a multipart form with this boundary.
cause::Result<std::shared_ptr<const MultipartForm>> ParseMultipart(const Body& body,
                                                                   std::string_view boundary,
                                                                   const MultipartLimits& limits = {});

// The request's multipart form, by its "Content-Type" header.
cause::Result<std::shared_ptr<const MultipartForm>> ParseMultipartForm(const Request& request,
                                                                       const MultipartLimits& limits = {});

}  // namespace mesh::http
