// The multipart/form-data parser: one pass over the body through a bounded window; over a body in
// a file with marks, the contents of files (and of parts without a name) are passed over unread.
#include "mesh/http/multipart.h"

#include <algorithm>
#include <filesystem>

#include "mesh/cause/strings.h"
#include "mesh/http/media.h"

namespace mesh::http {

const std::string_view kNotMultipart = "request Content-Type isn't multipart/form-data";
const std::string_view kNoBoundary = "no multipart boundary param in Content-Type";
const std::string_view kTooLarge = "multipart: message too large";

namespace {

using cause::Error;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxBoundary = 256;
constexpr size_t kMaxBlanks = 256;  // blanks allowed after a delimiter

Error Plain(std::string_view text) { return Error::Plain(std::string(text)); }
Error NextPartEOF() { return Plain("multipart: NextPart: EOF"); }
Error UnexpectedEOF() { return Plain("multipart: unexpected EOF"); }

// Reads a Body front to back through a window of at most a few chunks.
class Window {
 public:
  explicit Window(const Body& body) : body_(body) {}

  // Makes at least n bytes available unless the body ends first; false on a read error.
  Error Fill(size_t n) {
    while (buf_.size() - pos_ < n && at_ < body_.Size()) {
      if (pos_ > 0 && pos_ >= buf_.size() / 2) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      size_t want = std::max(n - (buf_.size() - pos_), kChunk);
      size_t old = buf_.size();
      buf_.resize(old + want);
      auto [got, err] = body_.ReadAt(at_, buf_.data() + old, want);
      buf_.resize(old + got);
      if (err) return err;
      if (got == 0) return Plain("multipart: body read failed");
      at_ += got;
    }
    return {};
  }
  std::string_view View() const { return std::string_view(buf_).substr(pos_); }
  void Skip(size_t n) { pos_ += n; }
  bool AtEnd() const { return pos_ == buf_.size() && at_ >= body_.Size(); }
  // Whether the whole rest of the body is in the window.
  bool Exhausted() const { return at_ >= body_.Size(); }
  // The position in the body of the window's first byte.
  uint64_t Offset() const { return at_ - (buf_.size() - pos_); }
  // Empties the window and goes on from offset.
  void Seek(uint64_t offset) {
    buf_.clear();
    pos_ = 0;
    at_ = offset;
  }

 private:
  const Body& body_;
  std::string buf_;
  size_t pos_ = 0;
  uint64_t at_ = 0;
};

// Whether s (what follows "--boundary") ends a delimiter line: gives the length of the rest of
// the line ("--" for the final one, blanks, the line end) and sets final; 0 when it is no
// delimiter; kMore when more bytes are needed to tell (never once enough is set: s holds all there
// is to see). Within a part, s is at most the kTail bytes after the boundary, so the answer does
// not depend on how the body was read.
constexpr size_t kMore = std::string_view::npos;
constexpr size_t kTail = kMaxBlanks + 4;
size_t DelimiterTail(std::string_view s, bool& final, bool enough) {
  final = false;
  size_t i = 0;
  if (s.size() < 2 && !enough) return kMore;
  if (s.substr(0, 2) == "--") {
    final = true;
    i = 2;
  }
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == s.size()) return final && enough ? i : (enough ? 0 : kMore);
  if (s[i] == '\n') return i + 1;
  if (s[i] == '\r') {
    if (i + 1 == s.size()) return enough ? (final ? i + 1 : 0) : kMore;
    if (s[i + 1] == '\n') return i + 2;
  }
  return 0;
}

class Parser {
 public:
  Parser(const Body& body, std::string_view boundary, const MultipartLimits& limits)
      : body_(body),
        in_file_(body.Memory() == nullptr),
        win_(body),
        dash_("--" + std::string(boundary)),
        delim_("\r\n" + dash_),
        marks_(Usable(body, in_file_, delim_)),
        limits_(limits),
        memory_left_(limits.memory),
        values_left_(limits.values),
        spill_left_(limits.spill) {}

  cause::Result<std::shared_ptr<const MultipartForm>> Run() {
    auto form = std::make_shared<MultipartForm>();
    bool final = false;
    if (Error err = Preamble(final)) return {nullptr, err};
    size_t parts = 0;
    while (!final) {
      if (++parts > limits_.parts) return {nullptr, Plain(kTooLarge)};
      ::boost::beast::http::fields header;
      if (Error err = Header(header)) return {nullptr, err};
      if (Error err = Part(header, *form, final)) return {nullptr, err};
    }
    return {std::move(form), {}};
  }

 private:
  // Skips to the first delimiter line.
  Error Preamble(bool& final) {
    for (;;) {
      if (Error err = win_.Fill(dash_.size() + kMaxBlanks + 4)) return err;
      std::string_view v = win_.View();
      if (v.empty()) return NextPartEOF();
      if (v.substr(0, dash_.size()) == dash_) {
        size_t tail = DelimiterTail(v.substr(dash_.size()), final, true);
        if (tail > 0) {
          win_.Skip(dash_.size() + tail);
          return {};
        }
      }
      if (Error err = SkipLine()) return err;
    }
  }

  Error SkipLine() {
    for (;;) {
      std::string_view v = win_.View();
      size_t nl = v.find('\n');
      if (nl != std::string_view::npos) {
        win_.Skip(nl + 1);
        return {};
      }
      win_.Skip(v.size());
      if (win_.AtEnd()) return NextPartEOF();
      if (Error err = win_.Fill(kChunk)) return err;
    }
  }

  // The part's header lines up to the empty line.
  Error Header(::boost::beast::http::fields& header) {
    size_t used = 0;
    std::string last;
    for (;;) {
      if (Error err = win_.Fill(std::min(limits_.header + 2, kChunk))) return err;
      std::string_view v = win_.View();
      size_t nl = v.find('\n');
      if (nl == std::string_view::npos) {
        if (v.size() > limits_.header - used) return Plain(kTooLarge);
        if (win_.Exhausted()) return UnexpectedEOF();
        if (Error err = win_.Fill(v.size() + kChunk)) return err;
        continue;
      }
      used += nl + 1;
      if (used > limits_.header) return Plain(kTooLarge);
      std::string_view line = v.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::string text(line);
      win_.Skip(nl + 1);
      if (text.empty()) return {};
      if (text[0] == ' ' || text[0] == '\t') {
        // A folded continuation of the previous line.
        if (last.empty()) return Plain("malformed MIME header initial line: " + text.substr(0, 64));
        std::string value(header[last]);
        value += ' ';
        value += cause::TrimBlank(text);
        header.set(last, value);
        continue;
      }
      size_t colon = text.find(':');
      std::string_view name = cause::TrimBlank(std::string_view(text).substr(0, colon));
      bool bad_name = colon == std::string::npos || name.empty() || name.size() != colon;
      for (char c : name) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) bad_name = true;
      }
      if (bad_name) return Plain("malformed MIME header line: " + text.substr(0, 64));
      std::string_view value = cause::TrimBlank(std::string_view(text).substr(colon + 1));
      header.insert(name, value);
      last = std::string(name);
    }
  }

  // Streams the part's content to sink up to its delimiter; final tells whether it was the last.
  template <class Sink>
  Error Content(Sink&& sink, bool& final) {
    for (;;) {
      if (Error err = win_.Fill(kChunk)) return err;
      std::string_view v = win_.View();
      bool refill = false;
      for (size_t from = 0;;) {
        size_t hit = v.find(delim_, from);
        if (hit == std::string_view::npos) break;
        std::string_view after = v.substr(hit + delim_.size());
        bool enough = win_.Exhausted() || after.size() >= kTail;
        size_t tail = DelimiterTail(after.substr(0, kTail), final, enough);
        if (tail == kMore) {
          // Too few bytes after the delimiter to tell: hand over what comes before, read on.
          if (Error err = sink(v.substr(0, hit))) return err;
          win_.Skip(hit);
          if (Error err = win_.Fill(delim_.size() + kTail)) return err;
          refill = true;
          break;
        }
        if (tail > 0) {
          if (Error err = sink(v.substr(0, hit))) return err;
          win_.Skip(hit + delim_.size() + tail);
          return {};
        }
        from = hit + 1;
      }
      if (refill) continue;
      if (win_.Exhausted()) return UnexpectedEOF();
      // A delimiter may begin in the last bytes: keep them for the next round.
      if (v.size() > delim_.size()) {
        size_t n = v.size() - delim_.size();
        if (Error err = sink(v.substr(0, n))) return err;
        win_.Skip(n);
      } else if (Error err = win_.Fill(v.size() + kChunk)) {
        return err;
      }
    }
  }

  // The marks of body when they serve this boundary: those of a body in a file whose marked text
  // begins the delimiter, so that every delimiter is among them.
  static const BodyMarks* Usable(const Body& body, bool in_file, std::string_view delim) {
    const BodyMarks* marks = body.Marks();
    return in_file && marks && delim.starts_with(marks->text) ? marks : nullptr;
  }

  // The length of the content from the window's position to its delimiter line, found through
  // the body's marks without reading the content: only the kTail bytes after each mark are read.
  // Moves past the delimiter line; final tells whether it was the last.
  Error Jump(uint64_t& size, bool& final) {
    const uint64_t start = win_.Offset();
    std::string look;
    for (auto it = std::lower_bound(marks_->at.begin(), marks_->at.end(), start); it != marks_->at.end();
         ++it) {
      look.resize(static_cast<size_t>(std::min<uint64_t>(delim_.size() + kTail, body_.Size() - *it)));
      if (Error err = body_.ReadFull(*it, look.data(), look.size())) return err;
      if (!look.starts_with(delim_)) continue;
      const size_t tail = DelimiterTail(std::string_view(look).substr(delim_.size()), final, true);
      if (tail == 0) continue;
      size = *it - start;
      win_.Seek(*it + delim_.size() + tail);
      return {};
    }
    return UnexpectedEOF();
  }

  Error Part(::boost::beast::http::fields& header, MultipartForm& form, bool& final) {
    std::string name, filename;
    auto cd = header.find("Content-Disposition");
    if (cd != header.end()) {
      auto [media, err] = ParseMediaType(Text(cd->value()));
      if (!err && media.type == "form-data") {
        name = media.params["name"];
        auto fn = media.params.find("filename");
        if (fn != media.params.end() && !fn->second.empty()) filename = BaseName(fn->second);
      }
    }
    if (name.empty()) {
      uint64_t size = 0;
      if (marks_) return Jump(size, final);
      return Content([](std::string_view) { return Error(); }, final);
    }
    if (filename.empty()) {
      if (name.size() > values_left_) return Plain(kTooLarge);
      values_left_ -= name.size();
      std::string value;
      Error err = Content(
          [&](std::string_view piece) {
            if (piece.size() > values_left_) return Plain(kTooLarge);
            values_left_ -= piece.size();
            value.append(piece);
            return Error();
          },
          final);
      if (err) return err;
      form.values[name].push_back(std::move(value));
      return {};
    }
    FileHeader file;
    file.filename = std::move(filename);
    file.header = std::move(header);
    if (in_file_) {
      // A slice of the body's own file: nothing is copied.
      const uint64_t start = win_.Offset();
      Error err = marks_ ? Jump(file.size, final)
                         : Content(
                               [&](std::string_view piece) {
                                 file.size += piece.size();
                                 return Error();
                               },
                               final);
      if (err) return err;
      file.content = body_.FileSlice(start, file.size);
      form.files[name].push_back(std::move(file));
      return {};
    }
    // In memory while every file so far fits the memory bound, else into the form's one
    // temporary file.
    std::string memory;
    uint64_t size = 0, offset = 0;
    bool spilled = false;
    Error err = Content(
        [&](std::string_view piece) {
          size += piece.size();
          if (!spilled && size <= memory_left_) {
            memory.append(piece);
            return Error();
          }
          if (size > spill_left_) return Plain(kTooLarge);
          if (!spilled) {
            if (!spill_) {
              auto [file, ferr] = TempFile::Make();
              if (ferr) return ferr;
              spill_ = std::move(file);
            }
            offset = spill_->Size();
            spilled = true;
            if (Error e = spill_->Append(memory)) return e;
            std::string().swap(memory);
          }
          return spill_->Append(piece);
        },
        final);
    if (err) return err;
    file.size = size;
    if (spilled) {
      spill_left_ -= size;
      file.content = spill_->Slice(offset, size);
    } else {
      memory_left_ -= size;
      file.content = Body::Of(std::move(memory));
    }
    form.files[name].push_back(std::move(file));
    return {};
  }

  // The last element of a slash-separated path ("/" for only slashes, "." for nothing).
  static std::string BaseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    std::string base = std::filesystem::path(path).filename().native();
    return base.empty() ? "." : base;
  }

  const Body& body_;
  const bool in_file_;  // files are slices of the body's file
  Window win_;
  const std::string dash_;        // "--boundary"
  const std::string delim_;       // "\r\n--boundary"
  const BodyMarks* const marks_;  // where delimiters may be, when the body has usable marks
  const MultipartLimits limits_;
  uint64_t memory_left_;
  uint64_t values_left_;
  uint64_t spill_left_;
  std::shared_ptr<TempFile> spill_;  // the files that do not fit in memory, one after another
};

}  // namespace

cause::Result<std::string> MultipartBoundary(std::string_view content_type) {
  if (content_type.empty()) return {{}, Plain(kNotMultipart)};
  auto [media, err] = ParseMediaType(content_type);
  if (err || media.type != "multipart/form-data") return {{}, Plain(kNotMultipart)};
  auto b = media.params.find("boundary");
  if (b == media.params.end()) return {{}, Plain(kNoBoundary)};
  if (b->second.empty() || b->second.size() > kMaxBoundary)
    return {{}, Plain("multipart: boundary is empty or too long")};
  return {b->second, {}};
}

cause::Result<std::shared_ptr<const MultipartForm>> ParseMultipart(const Body& body,
                                                                   std::string_view boundary,
                                                                   const MultipartLimits& limits) {
  if (boundary.empty() || boundary.size() > kMaxBoundary)
    return {nullptr, Plain("multipart: boundary is empty or too long")};
  return Parser(body, boundary, limits).Run();
}

cause::Result<std::shared_ptr<const MultipartForm>> ParseMultipartForm(const Request& request,
                                                                       const MultipartLimits& limits) {
  auto ct = request.headers.find(::boost::beast::http::field::content_type);
  auto [boundary, err] =
      MultipartBoundary(ct == request.headers.end() ? std::string_view() : Text(ct->value()));
  if (err) return {nullptr, err};
  return ParseMultipart(*request.body, boundary, limits);
}

}  // namespace mesh::http
