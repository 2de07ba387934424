// The serving of a file's content over HTTP.
#include "mesh/http/content.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "mesh/cause/strings.h"
#include "mesh/macro/env.h"

namespace mesh::http {
namespace {

namespace bh = ::boost::beast::http;
using WallClock = std::chrono::system_clock;

// How much of the file's start ServeContent reads to detect a type when neither a set header nor
// the name's extension gives one.
constexpr size_t kSniffLength = 512;
constexpr size_t kDefaultMaxRanges = 100;
// The most of /etc/mime.types that is read.
constexpr size_t kMaxMimeTypesFile = size_t{1} << 20;

// What a conditional header says: kNone when it is absent or cannot be applied, so that the next
// condition may be asked; otherwise whether it holds.
enum class Cond { kNone, kTrue, kFalse };

// A missing field and one with an empty value both give the empty view, so the checks below treat
// them alike.
std::string_view Get(const bh::fields& h, std::string_view name) {
  auto it = h.find(::boost::beast::string_view(name.data(), name.size()));
  return it == h.end() ? std::string_view() : Text(it->value());
}

// Blanks and tabs cut from both ends.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The entity tag at the front of s (W/"..." or "..."), and what follows it; empty when s does not
// start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = Trim(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  // Two characters are the least a tag can have, its opening and closing quotes. The subtraction
  // cannot wrap, as start is 2 only when the prefix was found.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The tag keeps its prefix and quotes, which the match functions rely on: W/"a", "b" gives
    // W/"a" and leaves , "b" for the next step of the walk.
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Both tags must be equal and strong: W/"a" does not match even itself here, since it starts with
// W and not with a quote.
bool StrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

// Compares the quoted parts alone, so W/"a" and "a" match.
bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags, each tag (or "*", as the empty view) until match says true; gives
// whether one did. A malformed element ends the walk.
template <class F>
bool AnyTag(std::string_view list, F match) {
  for (;;) {
    list = Trim(list);
    if (list.empty()) return false;
    // Commas are skipped one by one, so empty elements in the list do no harm.
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    // A star ends the walk with whatever match says of the empty view; both callers take it as a
    // match, even when the answer has no ETag.
    if (list[0] == '*') return match(std::string_view());
    auto [tag, rest] = ScanETag(list);
    if (tag.empty()) return false;
    if (match(tag)) return true;
    list = rest;
  }
}

// The clock's epoch stands for a time that is not known: no Last-Modified is sent then, and date
// conditions cannot hold against it.
bool IsZeroTime(WallClock::time_point t) { return t == WallClock::time_point(); }

// HTTP dates carry whole seconds, so the fraction goes before any comparison: a file changed at
// 10.7 s counts as 10 and equals the date sent for it. Rounding down also keeps this right before
// the epoch.
int64_t Seconds(WallClock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool IsGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// The ETag compared is the one already in the answer's header, so whoever calls ServeContent has
// to set it beforehand.
Cond CheckIfMatch(const bh::fields& etags, const Request& r) {
  const std::string_view im = Get(r.headers, "If-Match");
  if (im.empty()) return Cond::kNone;
  const std::string_view etag = Get(etags, "ETag");
  return AnyTag(im, [&](std::string_view tag) { return tag.empty() || StrongMatch(tag, etag); })
             ? Cond::kTrue
             : Cond::kFalse;
}

Cond CheckIfUnmodifiedSince(const Request& r, WallClock::time_point mod_time) {
  const std::string_view ius = Get(r.headers, "If-Unmodified-Since");
  int64_t t = 0;
  // A date that cannot be parsed is ignored as if the header were absent.
  if (ius.empty() || IsZeroTime(mod_time) || !ParseHTTPTime(ius, &t)) return Cond::kNone;
  return Seconds(mod_time) <= t ? Cond::kTrue : Cond::kFalse;
}

// The result is turned round: a tag that matches makes the condition false, as the client already
// has this content.
Cond CheckIfNoneMatch(const bh::fields& etags, const Request& r) {
  const std::string_view inm = Get(r.headers, "If-None-Match");
  if (inm.empty()) return Cond::kNone;
  const std::string_view etag = Get(etags, "ETag");
  return AnyTag(inm, [&](std::string_view tag) { return tag.empty() || (WeakMatch(tag, etag)); })
             ? Cond::kFalse
             : Cond::kTrue;
}

Cond CheckIfModifiedSince(const Request& r, WallClock::time_point mod_time) {
  if (!IsGetOrHead(r)) return Cond::kNone;
  const std::string_view ims = Get(r.headers, "If-Modified-Since");
  int64_t t = 0;
  if (ims.empty() || IsZeroTime(mod_time) || !ParseHTTPTime(ims, &t)) return Cond::kNone;
  // Not changed since the date, the same second included, makes the condition false and leads to
  // 304.
  return Seconds(mod_time) <= t ? Cond::kFalse : Cond::kTrue;
}

// Decides whether a Range header still counts. kFalse drops the range and the whole file is sent,
// so a client never joins parts of two different contents.
Cond CheckIfRange(const bh::fields& etags, const Request& r, WallClock::time_point mod_time) {
  if (!IsGetOrHead(r)) return Cond::kNone;
  const std::string_view ir = Get(r.headers, "If-Range");
  if (ir.empty()) return Cond::kNone;
  if (auto [tag, rest] = ScanETag(ir); !tag.empty())
    return StrongMatch(tag, Get(etags, "ETag")) ? Cond::kTrue : Cond::kFalse;
  int64_t t = 0;
  // Unlike the other dates, one that cannot be parsed or compared counts as false: sending
  // everything is the answer that holds in doubt.
  if (IsZeroTime(mod_time) || !ParseHTTPTime(ir, &t)) return Cond::kFalse;
  // The date must be the very second of the file's time; a later one is not enough here.
  return t == Seconds(mod_time) ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  bh::fields& h = w.Header();
  h.erase(bh::field::content_type);
  h.erase(bh::field::content_length);
  h.erase(bh::field::content_encoding);
  // Last-Modified stays only when there is no ETag to identify the content.
  if (!Get(h, "ETag").empty()) h.erase(bh::field::last_modified);
  w.WriteHeader(304);
}

// Weighs the conditions: true when they have answered; range gets the "Range" header that still
// counts.
bool CheckPreconditions(ResponseWriter& w, const Request& r, WallClock::time_point mod_time,
                        std::string* range) {
  const bh::fields& h = w.Header();
  Cond c = CheckIfMatch(h, r);
  // The date is asked only when If-Match is absent; a tag that matched settles the matter whatever
  // the date says.
  if (c == Cond::kNone) c = CheckIfUnmodifiedSince(r, mod_time);
  if (c == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  // If-None-Match likewise goes before If-Modified-Since, which is weighed only in the kNone case.
  switch (CheckIfNoneMatch(h, r)) {
    case Cond::kFalse:
      // For a read, a match means the client's copy is still good (304); for other methods it
      // means the request must not go ahead (412).
      if (IsGetOrHead(r)) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, mod_time) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  *range = std::string(Get(r.headers, "Range"));
  if (!range->empty() && CheckIfRange(h, r, mod_time) == Cond::kFalse) range->clear();
  return false;
}

// A part of the body as its first byte and its count of bytes, while the header text names first
// and last byte.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  std::string ContentRange(int64_t size) const {
    // The last byte is included, hence the -1: start 0 and length 500 of 1200 bytes give "bytes
    // 0-499/1200".
    return cause::Sprintf("bytes %d-%d/%d", start, start + length - 1, size);
  }
};

// Takes digits alone: a sign, an empty text, trailing characters or a number past int64_t all give
// false. Only on true may out be relied on.
bool ParseNonNegative(std::string_view s, int64_t* out) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size() && *out >= 0;
}

// kOk with no ranges means the whole body; kNoOverlap means the header was well formed but every
// range in it starts past the end.
enum class RangeResult { kOk, kInvalid, kNoOverlap, kTooMany };

// The ranges of a "Range" header for a body of size bytes. At most max_ranges are taken: more
// give kTooMany at once.
RangeResult ParseRange(std::string_view s, int64_t size, size_t max_ranges, std::vector<ByteRange>* ranges) {
  ranges->clear();
  if (s.empty()) return RangeResult::kOk;
  constexpr std::string_view kBytes = "bytes=";
  if (!s.starts_with(kBytes)) return RangeResult::kInvalid;
  bool no_overlap = false;
  std::string_view rest = s.substr(kBytes.size());
  while (!rest.empty()) {
    // One element at a time: a header of a million commas makes no list of a million.
    const size_t comma = rest.find(',');
    std::string_view ra = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (ra.empty()) continue;
    const size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeResult::kInvalid;
    const std::string_view first = Trim(ra.substr(0, dash)), last = Trim(ra.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // The last bytes of the body.
      int64_t n = 0;
      if (!ParseNonNegative(last, &n)) return RangeResult::kInvalid;
      // A suffix longer than the body means all of it. For 1000 bytes, "-200" gives start 800 and
      // length 200, and "-5000" gives start 0 and length 1000.
      n = std::min(n, size);
      r.start = size - n;
      r.length = size - r.start;
    } else {
      int64_t i = 0;
      if (!ParseNonNegative(first, &i)) return RangeResult::kInvalid;
      // A range that starts past the end is left out rather than refused, since others in the list
      // may still be usable.
      if (i >= size) {
        no_overlap = true;
        continue;
      }
      r.start = i;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        int64_t end = 0;
        if (!ParseNonNegative(last, &end) || r.start > end) return RangeResult::kInvalid;
        // An end past the body is cut to its last byte: "900-2000" of 1000 bytes becomes 900-999,
        // length 100.
        end = std::min(end, size - 1);
        r.length = end - r.start + 1;
      }
    }
    // Tested before the push, so exactly max_ranges pass and the next one fails. Ranges left out
    // above do not count.
    if (ranges->size() == max_ranges) return RangeResult::kTooMany;
    ranges->push_back(r);
  }
  // One usable range is enough: "bytes=0-9,5000-" on 1000 bytes gives the first ten bytes and kOk.
  if (no_overlap && ranges->empty()) return RangeResult::kNoOverlap;
  return RangeResult::kOk;
}

// The bytes of the file from its offset on.
class FileSource final : public BodySource {
 public:
  explicit FileSource(std::shared_ptr<File> file) : file_(std::move(file)) {}
  // Reads from wherever the file stands and knows no end of its own, so ServeContent must seek
  // first and pass the length to Stream.
  cause::Result<size_t> Read(char* out, size_t n) override { return file_->Read(out, n); }

 private:
  const std::shared_ptr<File> file_;
};

// A multipart/byteranges body: each part's head, then its bytes of the file; the closing line.
class RangesSource final : public BodySource {
 public:
  // One step of the body. An empty text marks a range, so a text piece must never be empty.
  struct Piece {
    std::string text;   // sent as it is, or
    ByteRange range{};  // when text is empty: these bytes of the file
  };
  RangesSource(std::shared_ptr<File> file, std::vector<Piece> pieces)
      : file_(std::move(file)), pieces_(std::move(pieces)) {}

  // Serves at most one piece a call, so a short count does not mean the end; that is a count of 0
  // without an error, given once the pieces are used up.
  cause::Result<size_t> Read(char* out, size_t n) override {
    while (at_ < pieces_.size()) {
      const Piece& piece = pieces_[at_];
      if (!piece.text.empty()) {
        const size_t k = std::min(n, piece.text.size() - offset_);
        piece.text.copy(out, k, offset_);
        offset_ += k;
        if (offset_ == piece.text.size()) Next();
        return {k, {}};
      }
      // Sought once for each range, as ranges may come in any order and the file stands where the
      // last one ended. After a failed seek the flag stays false, and another call tries again.
      if (offset_ == 0 && !sought_) {
        cause::Result<int64_t> at = file_->Seek(piece.range.start, File::Whence::kStart);
        if (at.err) return {0, at.err};
        sought_ = true;
      }
      const uint64_t left = static_cast<uint64_t>(piece.range.length) - offset_;
      // A range of no bytes ("-0" gives one) is passed over here, because returning 0 would look
      // like the end of the body.
      if (left == 0) {
        Next();
        continue;
      }
      cause::Result<size_t> got = file_->Read(out, static_cast<size_t>(std::min<uint64_t>(n, left)));
      // A file that ends before its range does gives 0 here, and the pieces after it are not sent.
      if (got.err || got.value == 0) return got;
      offset_ += got.value;
      if (offset_ == static_cast<uint64_t>(piece.range.length)) Next();
      return got;
    }
    return {0, {}};
  }

 private:
  // Offset and seek flag belong to the current piece and must be reset together, or the next range
  // would start midway or unsought.
  void Next() {
    ++at_;
    offset_ = 0;
    sought_ = false;
  }
  const std::shared_ptr<File> file_;
  const std::vector<Piece> pieces_;
  size_t at_ = 0;
  // Bytes already given of the current piece, be it text or range.
  uint64_t offset_ = 0;
  bool sought_ = false;
};

// Thirty random bytes as 60 hex digits, so that the line between parts is most unlikely to occur
// in the file's own bytes.
std::string Boundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string out;
  for (int i = 0; i < 30; ++i) {
    const unsigned byte = random() & 0xFF;
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

// Reads up to n bytes, as many as the file has.
cause::Result<size_t> ReadFull(File& file, char* out, size_t n) {
  size_t got = 0;
  // A single read may give less than asked, so it goes on until n bytes, the end (0) or an error,
  // which comes with the count read so far.
  while (got < n) {
    cause::Result<size_t> r = file.Read(out + got, n - got);
    if (r.err) return {got, r.err};
    if (r.value == 0) break;
    got += r.value;
  }
  return {got, {}};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed: std::tolower is undefined for the negative values a plain
  // char may hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

using TypeMap = std::unordered_map<std::string, std::string>;

void SetType(TypeMap& types, std::string_view ext, std::string_view type) {
  std::string t(type);
  if (t.starts_with("text/") && t.find("charset=") == std::string::npos) t += "; charset=utf-8";
  // Keys are lower case, as TypeByExtension looks them up that way. A later entry replaces an
  // earlier one.
  types[Lower(ext)] = std::move(t);
}

const TypeMap& Types() {
  // Built once, at the first call, even with several threads calling. The map is never freed, so
  // it stays usable while the process exits, and later edits of the system's table are not seen.
  static const TypeMap* const types = [] {
    auto* m = new TypeMap();
    static constexpr std::pair<std::string_view, std::string_view> kBuiltin[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
    };
    // The built-in types go in first, so the system's table, read next, can override them. Without
    // that file the loop below ends at once and these remain.
    for (const auto& [ext, type] : kBuiltin) SetType(*m, ext, type);
    // The system's table: "type ext ext ...", "#" starts a comment.
    std::ifstream in("/etc/mime.types");
    std::string line;
    size_t read = 0;
    // The limit is checked before each line, so the line that crosses it is still taken whole.
    while (read < kMaxMimeTypesFile && std::getline(in, line)) {
      read += line.size() + 1;
      if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::vector<std::string_view> words;
      for (std::string_view word : cause::Split(line, ' '))
        for (std::string_view w : cause::Split(word, '\t'))
          if (!w.empty()) words.push_back(w);
      // The first word is the type and the rest its extensions: "image/jpeg jpeg jpg" sets .jpeg
      // and .jpg. A line with a type alone sets nothing.
      for (size_t i = 1; i < words.size(); ++i) SetType(*m, "." + std::string(words[i]), words[0]);
    }
    return m;
  }();
  return *types;
}

// Searches backwards and stops at a slash, so "a/b.tar.gz" gives ".gz" and "conf.d/file" gives
// nothing. The dot is part of the result, as in the map's keys.
std::string_view Extension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') break;
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace

size_t MaxRanges() {
  // Asked of the environment once; the limit then holds for the life of the process.
  static const size_t max = static_cast<size_t>(
      macro::EnvInt(kDefaultMaxRanges, 1, 1 << 20,
                    {"MESH_HTTP_MAX_RANGES", "MESH-HTTP-MAX-RANGES", "mesh.http.max.ranges",
                     "mesh_http_max_ranges", "mesh-http-max-ranges"}));
  return max;
}

std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  const TypeMap& types = Types();
  auto it = types.find(Lower(ext));
  return it == types.end() ? std::string() : it->second;
}

bool ParseHTTPTime(std::string_view s, int64_t* seconds) {
  if (s.size() > 64) return false;
  // strptime needs a terminated string, which a view does not promise; the length test above keeps
  // this copy small.
  const std::string text(s);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Fresh for each format, since a failed attempt may have filled some of the fields.
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), format, &tm);
    // Text left over after the format counts as no match, and the next format is tried.
    if (end == nullptr || *end != '\0') continue;
    *seconds = static_cast<int64_t>(::timegm(&tm));
    return true;
  }
  return false;
}

std::string HTTPTime(int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// The order matters: conditions are weighed before the file is touched, the type is settled before
// ranges copy it into their parts, and the file's position is set last, since detection and sizing
// both move it.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, WallClock::time_point mod_time,
                  std::shared_ptr<File> file) {
  // Set before the conditions are weighed, because a 304 may keep this field.
  if (!IsZeroTime(mod_time)) w.Header().set(bh::field::last_modified, HTTPTime(Seconds(mod_time)));
  std::string range_header;
  if (CheckPreconditions(w, r, mod_time, &range_header)) return;

  std::string ctype;
  // A type already set in the header wins over both the extension and detection.
  if (auto it = w.Header().find(bh::field::content_type); it != w.Header().end()) {
    ctype = std::string(Text(it->value()));
  } else {
    ctype = TypeByExtension(Extension(name));
    if (ctype.empty()) {
      char sniff[kSniffLength];
      cause::Result<size_t> got = ReadFull(*file, sniff, sizeof sniff);
      ctype = std::string(DetectContentType(std::string_view(sniff, got.value)));
      // Detection has moved the file, so it goes back to the start.
      if (file->Seek(0, File::Whence::kStart).err) return PlainError(w, "seeker can't seek", 500);
    }
    w.Header().set(bh::field::content_type, ctype);
  }

  // The size is found by seeking to the end; the seek back to the start is what lets the
  // whole-file case below read from byte 0.
  cause::Result<int64_t> end = file->Seek(0, File::Whence::kEnd);
  if (end.err || file->Seek(0, File::Whence::kStart).err) return PlainError(w, "seeker can't seek", 500);
  const int64_t size = end.value;
  if (size < 0) return PlainError(w, "negative content size computed", 500);

  std::vector<ByteRange> ranges;
  switch (ParseRange(range_header, size, MaxRanges(), &ranges)) {
    case RangeResult::kOk:
      break;
    // Too many ranges are not an error to the client: the whole file is sent with 200.
    case RangeResult::kTooMany:
      ranges.clear();
      break;
    case RangeResult::kNoOverlap:
      if (size == 0) {
        // Some clients ask for a range of everything; an empty file is simply sent.
        ranges.clear();
        break;
      }
      // The star in place of a range tells the client the real size, so it can ask again.
      w.Header().set(bh::field::content_range, cause::Sprintf("bytes */%d", size));
      return PlainError(w, "invalid range: failed to overlap", 416);
    case RangeResult::kInvalid:
      return PlainError(w, "invalid range", 416);
  }
  int64_t sum = 0;
  for (const ByteRange& ra : ranges) sum += ra.length;
  // For 1000 bytes, "0-599,0-599" sums to 1200, so the whole file is sent instead.
  if (sum > size) ranges.clear();  // more than the whole: a mistake or an attack

  int status = 200;
  uint64_t send_size = static_cast<uint64_t>(size);
  std::shared_ptr<BodySource> source;
  if (ranges.size() == 1) {
    const ByteRange& ra = ranges[0];
    // The file is placed at the range's first byte here, since FileSource does not seek.
    if (cause::Result<int64_t> at = file->Seek(ra.start, File::Whence::kStart); at.err)
      return PlainError(w, at.err.Text(), 416);
    send_size = static_cast<uint64_t>(ra.length);
    status = 206;
    w.Header().set(bh::field::content_range, ra.ContentRange(size));
    source = std::make_shared<FileSource>(file);
  } else if (ranges.size() > 1) {
    const std::string boundary = Boundary();
    std::vector<RangesSource::Piece> pieces;
    send_size = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a boundary ends the previous part's bytes; the first part has none
      // before it.
      std::string head = i == 0 ? "--" : "\r\n--";
      head += boundary;
      head +=
          "\r\nContent-Range: " + ranges[i].ContentRange(size) + "\r\nContent-Type: " + ctype + "\r\n\r\n";
      // Counted before head is moved away below. The sum must equal what RangesSource gives, as it
      // is the length announced for the body.
      send_size += head.size() + static_cast<uint64_t>(ranges[i].length);
      pieces.push_back({std::move(head), {}});
      pieces.push_back({std::string(), ranges[i]});
    }
    std::string close = "\r\n--" + boundary + "--\r\n";
    send_size += close.size();
    pieces.push_back({std::move(close), {}});
    status = 206;
    // Replaces the file's own type, which each part's head already carries.
    w.Header().set(bh::field::content_type, "multipart/byteranges; boundary=" + boundary);
    source = std::make_shared<RangesSource>(file, std::move(pieces));
  } else {
    source = std::make_shared<FileSource>(file);
  }
  w.Header().set(bh::field::accept_ranges, "bytes");
  w.WriteHeader(status);
  // The source shares ownership of the file, so it stays open for reads made after this function
  // returns.
  w.Stream(std::move(source), send_size);
}

}  // namespace mesh::http
