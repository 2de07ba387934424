// Reading the server name and the offered protocols out of a TLS ClientHello.
#include "mesh/boost/client_hello.h"

#include <optional>
#include <set>
#include <string_view>

namespace mesh::boost {
namespace {

constexpr uint8_t kClientHello = 1;
constexpr uint16_t kServerNameExtension = 0;
constexpr uint16_t kAlpnExtension = 16;
constexpr uint8_t kHostName = 0;
constexpr size_t kMaxSessionId = 32;
// Stricter than kMaxRecordBody, since a first record is plaintext and has no expansion: a body of
// 16385 bytes is within that bound but gives an empty result here.
constexpr size_t kMaxPlaintextRecord = 16384;

// A bounds-checked reader over bytes; every read fails once the bytes run out.
class Reader {
 public:
  // Only views the bytes, which must outlive the reader. A copy has its own position, so a reader
  // passed by value leaves the caller's where it was.
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool Empty() const { return bytes_.empty(); }
  bool U8(uint8_t* out) {
    if (bytes_.empty()) return false;
    *out = bytes_[0];
    bytes_ = bytes_.subspan(1);
    return true;
  }
  // Big-endian, as TLS sends its integers: the bytes 01 02 give 258. When too few bytes are left,
  // nothing is consumed and out is untouched.
  bool U16(uint16_t* out) {
    if (bytes_.size() < 2) return false;
    *out = static_cast<uint16_t>(bytes_[0] << 8 | bytes_[1]);
    bytes_ = bytes_.subspan(2);
    return true;
  }
  bool U24(uint32_t* out) {
    if (bytes_.size() < 3) return false;
    *out = static_cast<uint32_t>(bytes_[0]) << 16 | static_cast<uint32_t>(bytes_[1]) << 8 | bytes_[2];
    bytes_ = bytes_.subspan(3);
    return true;
  }
  bool Bytes(size_t n, std::span<const uint8_t>* out) {
    if (bytes_.size() < n) return false;
    *out = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return true;
  }
  bool Skip(size_t n) {
    std::span<const uint8_t> ignored;
    return Bytes(n, &ignored);
  }
  // A vector whose length comes first in one byte (U8Prefixed) or two (U16Prefixed).
  bool U8Prefixed(Reader* out) {
    uint8_t n = 0;
    std::span<const uint8_t> body;
    // When the length is read but the body is short, the length byte is already consumed, so a
    // caller has to give up after a failure and not try another read.
    if (!U8(&n) || !Bytes(n, &body)) return false;
    *out = Reader(body);
    return true;
  }
  bool U16Prefixed(Reader* out) {
    uint16_t n = 0;
    std::span<const uint8_t> body;
    if (!U16(&n) || !Bytes(n, &body)) return false;
    *out = Reader(body);
    return true;
  }
  // Copies the bytes, so the names in HelloFields stay valid after the record's buffer is gone.
  std::string Text() const {
    return std::string(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
  }
  size_t Size() const { return bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
};

// server_name (RFC 6066, section 3): a non-empty list of (type, non-empty name); one host_name.
bool ReadServerName(Reader data, std::string* name) {
  Reader list(std::span<const uint8_t>{});
  // The list must fill the extension exactly. For "example.com" the list length is 14: one type
  // byte, two length bytes and 11 of name; a byte after that makes data non-empty and fails the
  // hello.
  if (!data.U16Prefixed(&list) || list.Empty() || !data.Empty()) return false;
  while (!list.Empty()) {
    uint8_t type = 0;
    Reader entry(std::span<const uint8_t>{});
    if (!list.U8(&type) || !list.U16Prefixed(&entry) || entry.Empty()) return false;
    // Names of another type are stepped over, but they have passed the same length and non-empty
    // checks by now.
    if (type != kHostName) continue;
    // An entry is never empty, so a name that is already set means a second host_name.
    if (!name->empty()) return false;
    *name = entry.Text();
    if (name->back() == '.') return false;
  }
  return true;
}

// application_layer_protocol_negotiation (RFC 7301, section 3.1): a non-empty list of non-empty names.
bool ReadAlpn(Reader data, std::vector<std::string>* protos) {
  Reader list(std::span<const uint8_t>{});
  // A list of h2 and http/1.1 has length 12: 1 + 2 for the first name and its length byte, 1 + 8
  // for the second.
  if (!data.U16Prefixed(&list) || list.Empty() || !data.Empty()) return false;
  while (!list.Empty()) {
    Reader proto(std::span<const uint8_t>{});
    if (!list.U8Prefixed(&proto) || proto.Empty()) return false;
    protos->push_back(proto.Text());
  }
  return true;
}

// May leave out partly filled when it fails, for instance with a server name set before a bad ALPN
// extension; the caller must then discard it.
bool ReadHello(Reader hello, HelloFields* out) {
  Reader session_id(std::span<const uint8_t>{});
  Reader suites(std::span<const uint8_t>{});
  Reader compression(std::span<const uint8_t>{});
  // The version and the random are skipped unread. A cipher suite takes two bytes, so an odd
  // length cannot be a list of them.
  if (!hello.Skip(2 + 32) || !hello.U8Prefixed(&session_id) || session_id.Size() > kMaxSessionId ||
      !hello.U16Prefixed(&suites) || suites.Size() % 2 != 0 || !hello.U8Prefixed(&compression)) {
    return false;
  }
  if (hello.Empty()) return true;  // extensions are optional

  Reader extensions(std::span<const uint8_t>{});
  // The extensions must run to the end of the hello, so stray bytes after them reject it.
  if (!hello.U16Prefixed(&extensions) || !hello.Empty()) return false;
  std::set<uint16_t> seen;
  while (!extensions.Empty()) {
    uint16_t type = 0;
    Reader data(std::span<const uint8_t>{});
    if (!extensions.U16(&type) || !extensions.U16Prefixed(&data)) return false;
    // A repeat of an extension rejects the hello even when its type is not read here. It also
    // means that ReadServerName and ReadAlpn run at most once, each on an empty field.
    if (!seen.insert(type).second) return false;
    if (type == kServerNameExtension && !ReadServerName(data, &out->server_name)) return false;
    if (type == kAlpnExtension && !ReadAlpn(data, &out->protos)) return false;
  }
  return true;
}

}  // namespace

size_t RecordBodyLength(std::span<const uint8_t> header) {
  // The length is in the last two header bytes, high byte first: 02 00 gives 512.
  return static_cast<size_t>(header[3]) << 8 | header[4];
}

HelloFields ParseClientHello(std::span<const uint8_t> record) {
  Reader r(record);
  uint8_t type = 0, major = 0, minor = 0;
  uint16_t length = 0;
  // The length is compared with what is left after the five header bytes, so the record must be
  // neither cut short nor followed by more input. The minor version may be anything.
  if (!r.U8(&type) || type != kHandshakeRecord || !r.U8(&major) || major != 3 || !r.U8(&minor) ||
      !r.U16(&length) || length != r.Size() || length > kMaxPlaintextRecord) {
    return {};
  }
  uint8_t message = 0;
  uint32_t size = 0;
  std::span<const uint8_t> body;
  // A hello longer than this record continues in the next one: not read here.
  if (!r.U8(&message) || message != kClientHello || !r.U24(&size) || !r.Bytes(size, &body)) return {};

  HelloFields fields;
  // Returns a fresh result instead of fields, so nothing from a hello that failed halfway gets
  // out.
  if (!ReadHello(Reader(body), &fields)) return {};
  fields.parsed = true;
  return fields;
}

}  // namespace mesh::boost
