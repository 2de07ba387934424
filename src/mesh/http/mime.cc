// File upload and download.
#include "mesh/http/mime.h"

#include <cstring>

#include "mesh/cause/strings.h"
#include "mesh/crypt/base64.h"
#include "mesh/http/aware.h"
#include "mesh/http/forward.h"
#include "mesh/http/multipart.h"
#include "mesh/http/request.h"
#include "mesh/log/crash.h"
#include "mesh/log/log.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/mpc/flags.h"
#include "mesh/system/network.h"
#include "mesh/tool/id.h"
#include "mesh/tool/memory.h"
#include "mesh/types/urn.h"

namespace mesh::http {

namespace bh = ::boost::beast::http;

namespace {

std::shared_ptr<const codec::Codec> JSON() {
  if (auto bound = Aware()->JSON) return bound;
  return macro::Load<codec::Codec>().GetAs<codec::Codec>("json");
}

// Never null, so callers use the result unchecked: without a bound storage, one RuntimeAware, made
// on first use and shared from then on, stands in.
std::shared_ptr<const MimeAccess> Storage() {
  if (auto bound = Aware()->MimeAccess) return bound;
  static const auto refusing = std::make_shared<RuntimeAware>();
  return refusing;
}

// The file name as a quoted-string: `"` and `\` escaped, control bytes dropped.
std::string QuotedName(std::string_view name) {
  std::string out;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Headers that describe one message's framing or one hop: never replayed from a record.
bool HopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "content-length", "transfer-encoding", "connection", "keep-alive", "te", "trailer", "upgrade"};
  const std::string lower = cause::Lower(name);
  if (lower.starts_with("proxy-")) return true;
  for (std::string_view n : kNames)
    if (lower == n) return true;
  return false;
}

// A tab is allowed within a value; a CR or LF is not, since it would end the header line early in
// the answer.
bool HasControl(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return true;
  }
  return false;
}

// The panic answer of both handlers: the stack and the reason at error level, 500 with the reason.
void Panicked(const macro::ContextPtr& ctx, ResponseWriter& w) {
  const std::string reason = log::AbortReason();
  log::Error(ctx, "%s", log::StackTrace());
  log::Error(ctx, "%v", reason);
  PlainError(w, reason, 500);
}

// Each check comes before Set, so a failure there stores nothing, and the answer is touched only
// once Set has succeeded, which leaves write::ServeHTTP free to answer a storage failure with its
// own 500.
cause::Error doServeHTTPWrite(const std::shared_ptr<didor::Context>& ctx, const FileHeader& file,
                              ResponseWriter& w) {
  // The node's identity as the process obtained it first; without one nothing is stored.
  const std::shared_ptr<types::Environ> environ = system::Environ();
  if (!environ) return cause::Errorf("%s", kNoEnviron);
  types::URN urn;
  urn.Domain = types::MeshDomain();
  urn.NodeId = environ->NodeId;
  urn.Flag = types::FromURNFlag(ctx, "0001000000000000000000000000000000000");
  // Set after the assignment of Flag above, which replaces the whole flag and would undo it.
  urn.Flag.Proto = std::string(mpc::MeshFlag.HTTP.Code());
  urn.Name = "mesh.mime.w";
  cause::Result<std::string> name = crypt::Base64().FormPlain(urn.String() + "/" + tool::NextID());
  if (name.err) return cause::ErrorOf(name.err);
  // Needed although Bound limits the body: that bound is 1 MiB higher, so a file slightly over the
  // limit can still get here.
  if (file.content->Size() > kUploadLimit) return cause::Errorf("%s", kUploadTooLarge);
  didor::Headers part;
  // Names are made canonical so that the "Content-Disposition" that NewMime sets replaces the
  // part's own, however it was spelled; repeated fields keep all their values in order.
  for (const auto& field : file.header)
    part[didor::CanonicalHeaderKey(Text(field.name_string()))].emplace_back(Text(field.value()));
  // The file's bytes go straight from the request body into the record, in a kept room.
  tool::RoomPool::Lease record = tool::UploadRooms().Take(file.content->Size());
  // The record's content field stays empty here, as EncodeWith takes the bytes from the file's
  // body instead.
  if (cause::Error err = NewMime(part, file.filename, {}).EncodeWith(*file.content, record.Text()))
    return cause::ErrorOf(err);
  // The key has the shape of the download route's path, so doServeHTTPRead can look it up by the
  // request's path as it is.
  const std::string key = "/mpc/urn/" + name.value;
  if (cause::Error err = Storage()->Set(ctx, key, record.Text())) return cause::ErrorOf(err);
  w.Header().set(bh::field::content_type, "application/json");
  if (cause::Error err = w.Write(key)) return cause::ErrorOf(err);
  return {};
}

cause::Error doServeHTTPRead(const std::shared_ptr<didor::Context>& ctx, ResponseWriter& w,
                             const Request& r) {
  cause::Result<std::string> record = Storage()->Get(ctx, r.path);
  if (record.err) return cause::ErrorOf(record.err);
  Mime mime;
  if (cause::Error err = mime.Decode(std::move(record.value))) return cause::ErrorOf(err);
  // The headers go in before the content is written. A header with an unusable name is skipped
  // whole, while a value with control bytes is dropped alone and its siblings are still sent;
  // insert, unlike set, keeps repeated values.
  for (const auto& [name, values] : mime.header) {
    const std::string canonical = didor::CanonicalHeaderKey(name);
    if (canonical.empty() || HopByHop(canonical) || HasControl(canonical) ||
        canonical.find(':') != std::string::npos)
      continue;
    for (const std::string& value : values)
      if (!HasControl(value)) w.Header().insert(canonical, value);
  }
  if (cause::Error err = w.Write(mime.content)) return cause::ErrorOf(err);
  return {};
}

}  // namespace

// The header is encoded before out is cleared, so a failure to encode leaves out as it was.
// Reserving the full size up front lets the caller append the content without moving what is
// already written.
cause::Error Mime::Head(uint64_t content_size, std::string& out) const {
  cause::Result<std::string> text = JSON()->EncodeString(macro::Any::View(header));
  if (text.err) return cause::ErrorOf(text.err);
  out.clear();
  out.reserve(8 + text.value.size() + content_size);
  const uint64_t n = text.value.size();
  // Shifting makes the byte order independent of the machine: a header text of 300 bytes (0x012C)
  // starts the record with 2C 01 and six zero bytes.
  for (size_t i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out += text.value;
  return {};
}

cause::Result<std::string> Mime::Encode() const {
  std::string out;
  if (cause::Error err = Head(content.size(), out)) return {{}, err};
  out += content;
  return {std::move(out), {}};
}

cause::Error Mime::EncodeWith(const Body& bytes, std::string& out) const {
  if (cause::Error err = Head(bytes.Size(), out)) return err;
  if (cause::Error err = bytes.AppendTo(out)) return cause::ErrorOf(err);
  return {};
}

// The fields change only after every check and the JSON decoding have succeeded, so a failed call
// leaves the Mime as it was.
cause::Error Mime::Decode(std::string record) {
  if (record.size() < 8)
    return cause::Errorf("mime record of %d bytes has no header length", static_cast<int64_t>(record.size()));
  uint64_t n = 0;
  // The cast to unsigned char keeps a byte from 0x80 up from being sign-extended over the higher
  // bytes of n.
  for (size_t i = 0; i < 8; ++i) n |= uint64_t{static_cast<unsigned char>(record[i])} << (8 * i);
  const auto length = static_cast<int64_t>(n);
  if (length < 0) return cause::Errorf("mime record header length %d is negative", length);
  // Subtracting from the size, which is at least 8 here, avoids the overflow that 8 + n could
  // have. In a record of 20 bytes a header length of 12 fits and leaves the content empty, while
  // 13 fails.
  if (n > record.size() - 8)
    return cause::Errorf("mime record header length %d exceeds its %d bytes", length,
                         static_cast<int64_t>(record.size() - 8));
  didor::Headers decoded;
  cause::Result<macro::Any> r =
      JSON()->DecodeString(std::string_view(record).substr(8, n), macro::Any::Ref(&decoded));
  if (r.err) return cause::ErrorOf(r.err);
  header = std::move(decoded);
  // The content stays where it is: the record itself becomes it.
  record.erase(0, 8 + n);
  // Moved only after the erase has shifted the content to the front over the length and the header
  // text.
  content = std::move(record);
  return {};
}

// Any "Content-Disposition" of the part is replaced, so the form's field name does not reach the
// record; the other headers are copied unchanged.
Mime NewMime(const didor::Headers& part_header, std::string_view filename, std::string bytes) {
  Mime mime;
  mime.header = part_header;
  mime.header["Content-Disposition"] = {"inline; filename=\"" + QuotedName(filename) + "\""};
  mime.content = std::move(bytes);
  return mime;
}

std::shared_ptr<macro::Att> write::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "mesh.mime.w";
  att->Pattern = "/mpc/w";
  return att;
}

BodyBound write::Bound() const {
  // Room for the form's framing and other fields around a file of the largest size.
  return {kUploadLimit + (uint64_t{1} << 20), 500, std::string(kUploadTooLarge)};
}

// The context is made before the try block because the catch needs it for its log lines.
void write::ServeHTTP(ResponseWriter& w, const Request& r) const {
  std::shared_ptr<didor::Context> ctx = mpc::HTTPTracerContext(HeadersOf(r));
  try {
    cause::Result<std::shared_ptr<const MultipartForm>> form = ParseMultipartForm(r);
    const FileHeader* file = nullptr;
    if (!form.err) {
      // Only the first file of the field "f" is stored; further ones are ignored. The pointer
      // leads into the form, which must therefore outlive the call of doServeHTTPWrite.
      auto it = form.value->files.find("f");
      if (it != form.value->files.end() && !it->second.empty()) file = &it->second.front();
    }
    if (!file) {
      const std::string text = form.err ? form.err.Text() : "http: no such file";
      log::Warn(ctx, "%s", text);
      return PlainError(w, text, 400);
    }
    // The log gets the error's own text, the client that of DeError.
    if (cause::Error err = doServeHTTPWrite(ctx, *file, w)) {
      log::Warn(ctx, "%s", err.Text());
      return PlainError(w, cause::DeError(err).Text(), 500);
    }
  } catch (...) {
    Panicked(ctx, w);
  }
}

std::shared_ptr<macro::Att> read::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "mesh.mime.r";
  att->Pattern = "/mpc/urn/*name";
  return att;
}

void read::ServeHTTP(ResponseWriter& w, const Request& r) const {
  std::shared_ptr<didor::Context> ctx = mpc::HTTPTracerContext(HeadersOf(r));
  try {
    cause::Error err = doServeHTTPRead(ctx, w, r);
    if (!err) return;
    // A missing record is an ordinary outcome: it is answered through NotFound and, unlike other
    // failures, not logged.
    if (cause::Coder(err) == cause::NotFound.Code()) return NotFound(w);
    log::Warn(ctx, "%s", err.Text());
    PlainError(w, cause::DeError(err).Text(), 500);
  } catch (...) {
    Panicked(ctx, w);
  }
}

}  // namespace mesh::http
