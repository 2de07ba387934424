// The JSON of the log lines.
#include "mesh/log/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "mesh/cause/utf8.h"

namespace mesh::log {
namespace {

using cause::AppendRune;
using cause::DecodeRune;

// The reader: a cursor over the input. Decoded texts go to the scratch text, whose room is made
// once for the most that the input can decode to, so that the views into it stay valid.
class Reader {
 public:
  Reader(std::string_view in, std::string* scratch) : in_(in), scratch_(scratch) {}

  // Reads the whole input as one object. Members are appended in input order, repeated keys
  // included, and those read before a failure stay in the vector. A trailing comma fails, because
  // the loop then demands another quoted name.
  bool Object(std::vector<JsonView>* members) {
    Space();
    if (!Take('{')) return Fail("expected '{'");
    Space();
    if (Take('}')) return End();
    for (;;) {
      JsonView m;
      Space();
      if (Peek() != '"' || !String(&m.key)) return Fail("expected a member name");
      Space();
      if (!Take(':')) return Fail("expected ':'");
      Space();
      if (!Value(&m)) return false;
      members->push_back(m);
      Space();
      if (Take(',')) continue;
      if (Take('}')) return End();
      return Fail("expected ',' or '}'");
    }
  }

  const std::string& reason() const { return reason_; }

 private:
  // The end of input reads as a NUL byte, which the input may also hold; Take therefore checks the
  // position as well.
  char Peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  bool Take(char c) {
    if (Peek() != c || pos_ >= in_.size()) return false;
    ++pos_;
    return true;
  }
  void Space() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }
  // The first failure wins: an inner call records the exact cause and offset, and the broader
  // message of its caller is then ignored. The result is always false, so callers can return it
  // directly.
  bool Fail(std::string_view what) {
    if (reason_.empty()) {
      reason_ = std::string(what) + " at offset " + std::to_string(pos_);
    }
    return false;
  }
  bool End() {
    Space();
    return pos_ == in_.size() || Fail("data after the object");
  }

  bool Hex4(uint32_t* v) {
    // The subtraction cannot wrap, since pos_ never passes the end. A bad digit leaves the cursor
    // partway through the four, so a caller that wants to go on must restore it.
    if (in_.size() - pos_ < 4) return false;
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      char c = in_[pos_++];
      r <<= 4;
      if (c >= '0' && c <= '9')
        r |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        r |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        r |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    *v = r;
    return true;
  }

  // A string at its opening quote. *text views the input while every byte reads as itself (no
  // escape, valid UTF-8); from the first that does not, the text is decoded into the scratch.
  bool String(std::string_view* text) {
    ++pos_;  // the opening quote
    const size_t start = pos_;
    while (pos_ < in_.size()) {
      const unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        *text = in_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail("control character in a string");
      if (c == '\\') break;
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      uint32_t r = 0;
      const size_t n = DecodeRune(in_.substr(pos_), &r);
      if (n == 0) break;
      pos_ += n;
    }
    // Only running off the end gets here with pos_ at the size; a backslash or an invalid byte
    // breaks out while still inside the input.
    if (pos_ >= in_.size()) return Fail("unterminated string");
    // Each input byte decodes to at most three (an invalid byte reads as U+FFFD), so this room
    // holds every text of the input without moving.
    if (scratch_->capacity() < 3 * in_.size()) scratch_->reserve(3 * in_.size());
    // Decoded strings lie one after the other in the scratch, so this one starts where the
    // previous ended. The plain prefix already scanned is copied first, then Decode continues from
    // the byte that stopped the scan.
    const size_t from = scratch_->size();
    scratch_->append(in_.substr(start, pos_ - start));
    if (!Decode(scratch_)) return false;
    *text = std::string_view(*scratch_).substr(from);
    return true;
  }

  // The rest of a string from pos_ (inside it), appended to out decoded, up to its closing quote.
  bool Decode(std::string* out) {
    while (pos_ < in_.size()) {
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail("control character in a string");
      if (c != '\\') {
        uint32_t r = 0;
        size_t n = DecodeRune(in_.substr(pos_), &r);
        if (n == 0) {
          out->append("\xEF\xBF\xBD");  // invalid UTF-8 reads as U+FFFD
          ++pos_;
        } else {
          out->append(in_.substr(pos_, n));
          pos_ += n;
        }
        continue;
      }
      // A backslash as the last byte has nothing to escape and ends as an unterminated string.
      if (++pos_ >= in_.size()) break;
      char e = in_[pos_++];
      switch (e) {
        case '"':
          *out += '"';
          break;
        case '\\':
          *out += '\\';
          break;
        case '/':
          *out += '/';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          uint32_t r = 0;
          if (!Hex4(&r)) return Fail("bad \\u escape");
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate: a low one must follow, else the pair reads as U+FFFD.
            uint32_t lo = 0;
            size_t save = pos_;
            if (Take('\\') && Take('u') && Hex4(&lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
              r = 0xFFFD;
            }
          } else if (r >= 0xDC00 && r <= 0xDFFF) {
            r = 0xFFFD;
          }
          AppendRune(*out, r);
          break;
        }
        default:
          return Fail("bad escape");
      }
    }
    return Fail("unterminated string");
  }

  // Checks the syntax only and converts nothing, so size and precision have no limit here. After a
  // leading 0 no further digit is taken: in 01 the 1 is left over, and the caller fails for want
  // of a comma or bracket.
  bool Number() {
    size_t start = pos_;
    Take('-');
    if (Take('0')) {
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    } else {
      return Fail("bad number");
    }
    if (Take('.')) {
      if (!(Peek() >= '0' && Peek() <= '9')) return Fail("bad number");
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (!Take('+')) Take('-');
      if (!(Peek() >= '0' && Peek() <= '9')) return Fail("bad number");
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    return pos_ > start;
  }

  bool Literal(std::string_view word) {
    // Only the prefix is compared; in "trueish" the rest is rejected by the caller, which expects
    // a separator next.
    if (in_.substr(pos_, word.size()) != word) return Fail("bad literal");
    pos_ += word.size();
    return true;
  }

  // Skips any value, checking its syntax; depth bounds the nesting.
  bool Skip(int depth) {
    // Each level is one recursive call, so this bounds the stack. A member's value starts at depth
    // 0: 201 nested empty arrays pass and 202 fail.
    if (depth > 200) return Fail("nesting too deep");
    Space();
    char c = Peek();
    if (c == '"') {
      // The text is dropped, but the string is still checked in full, and one with escapes takes
      // scratch room like any other.
      std::string_view ignored;
      return String(&ignored);
    }
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++pos_;
      Space();
      if (Take(close)) return true;
      for (;;) {
        Space();
        if (c == '{') {
          std::string_view ignored;
          if (Peek() != '"' || !String(&ignored)) return Fail("expected a member name");
          Space();
          if (!Take(':')) return Fail("expected ':'");
        }
        if (!Skip(depth + 1)) return false;
        Space();
        if (Take(',')) continue;
        if (Take(close)) return true;
        return Fail("expected ',' or a closing bracket");
      }
    }
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    // Every other first byte lands here, the end of input and the ] of "[1,]" included, and fails
    // as a bad number.
    return Number();
  }

  bool Value(JsonView* m) {
    char c = Peek();
    size_t start = pos_;
    if (c == '"') {
      m->kind = JsonMember::Kind::kString;
      return String(&m->text);
    }
    // The caller has skipped the spaces, so start is the value's first byte and the text has no
    // padding. Once Skip has accepted the value, that byte alone tells its kind.
    if (!Skip(0)) return false;
    m->text = in_.substr(start, pos_ - start);
    m->kind = (c == '{' || c == '[')               ? JsonMember::Kind::kNested
              : (c == 't' || c == 'f' || c == 'n') ? JsonMember::Kind::kLiteral
                                                   : JsonMember::Kind::kNumber;
    return true;
  }

  std::string_view in_;
  std::string* scratch_;
  // Never beyond in_.size(), which the substr calls and Hex4 rely on.
  size_t pos_ = 0;
  std::string reason_;
};

}  // namespace

void AppendJsonFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "\"NaN\"";
  } else if (std::isinf(f)) {
    out += f > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    // The qualifier matters: without it the call would find this very function and recurse without
    // end.
    cause::AppendJsonFloat(out, f);
  }
}

bool DecodeJsonViews(std::string_view in, std::vector<JsonView>* members, std::string* scratch,
                     std::string* reason) {
  // Clearing drops the previous line's contents but lets the buffers be reused, which is why views
  // from an earlier call with this scratch no longer hold.
  members->clear();
  scratch->clear();
  Reader reader(in, scratch);
  if (reader.Object(members)) return true;
  if (reason) *reason = reader.reason();
  return false;
}

// The views point into the input and the local scratch, so each key and text is copied out before
// returning. This happens on failure too: members then holds what was read before the error.
bool DecodeJsonObject(std::string_view in, std::vector<JsonMember>* members, std::string* reason) {
  std::vector<JsonView> views;
  std::string scratch;
  const bool ok = DecodeJsonViews(in, &views, &scratch, reason);
  members->clear();
  members->reserve(views.size());
  for (const JsonView& v : views) members->push_back({std::string(v.key), v.kind, std::string(v.text)});
  return ok;
}

}  // namespace mesh::log
