// File upload and download through the file storage plug-in MimeAccess (see handler.h).
//
// `write` ("mesh.mime.w" at "/mpc/w") stores the file of the multipart form field "f" as one
// record and answers its key, "/mpc/urn/" and the base64 text of this node's upload URN (its node
// identifier from the process's node environment; without one the upload fails) and a
// fresh identifier, as the bare body with "Content-Type" "application/json". `read`
// ("mesh.mime.r" at "/mpc/urn/*name") answers the record stored under the request's path: its
// headers, then its content. Without a storage plug-in both answer 500 with the message of code
// E0000000600. A key's base64 text may hold "/", so the download route takes the whole rest of
// the path.
//
// The record: the length L of the header text as 8 bytes, least significant first; the header
// (name to list of values) in JSON; the content. A record whose L is negative or runs past its
// end does not decode.
//
// An uploaded file is read once, from the request body's temporary file straight into the record
// in memory, since the storage's Set takes the record as bytes; the record's room is taken from
// and given back to tool::UploadRooms, so that one upload after another writes into memory that is
// in place already (Set takes the record for the call only). A download takes its content over
// from the record that Get gave and copies it once, into the answer.
//
// The file name in the stored "Content-Disposition" has `"` and `\` escaped and control bytes
// dropped; the framing and hop-by-hop headers of a record (Content-Length, Transfer-Encoding,
// Connection, Keep-Alive, TE, Trailer, Upgrade, Proxy-*) and values with control bytes are never
// sent with a download.
//
// Thread-safe: the handlers hold no state; the storage plug-in takes concurrent calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"
#include "mesh/didor/metadata.h"
#include "mesh/http/handler.h"
#include "mesh/http/request.h"
#include "mesh/macro/context.h"

namespace mesh::http {

// The largest file that an upload stores.
inline constexpr uint64_t kUploadLimit = uint64_t{1} << 30;
// The answer text to a larger one.
inline constexpr std::string_view kUploadTooLarge = "http: file larger than 1073741824 bytes";
// The answer text to an upload while the process has no node environment (see Environ of
// mesh/system/network.h): the key would name no node.
inline constexpr std::string_view kNoEnviron = "http: the node environment is not available";

struct Mime {
  didor::Headers header;
  std::string content;

  cause::Result<std::string> Encode() const;
  // The record of Encode with the bytes of content in place of the field content, read straight
  // into the record (the one copy of the file that the storage's Set needs), written into out in
  // place of what it held, so that a string whose room is kept (see tool::RoomPool) takes it
  // without new memory; on a failure out holds a part of it.
  cause::Error EncodeWith(const Body& content, std::string& out) const;
  // Takes the record over: its content becomes the field content without a copy.
  cause::Error Decode(std::string record);

 private:
  // The record up to the content in place of what out held, with room for content_size more
  // bytes.
  cause::Error Head(uint64_t content_size, std::string& out) const;
};

// The record of an uploaded part: its headers with "Content-Disposition" set to the inline form
// with the file name, and its bytes.
Mime NewMime(const didor::Headers& part_header, std::string_view filename, std::string bytes);

class write final : public Handler {
 public:
  std::shared_ptr<macro::Att> Att() const override;
  void ServeHTTP(ResponseWriter& w, const Request& r) const override;
  BodyBound Bound() const override;
};

class read final : public Handler {
 public:
  std::shared_ptr<macro::Att> Att() const override;
  void ServeHTTP(ResponseWriter& w, const Request& r) const override;
};

}  // namespace mesh::http
