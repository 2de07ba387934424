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

// The reader: a cursor over the input.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool Object(std::vector<JsonMember>* members) {
    Space();
    if (!Take('{')) return Fail("expected '{'");
    Space();
    if (Take('}')) return End();
    for (;;) {
      JsonMember m;
      Space();
      if (Peek() != '"' || !String(&m.key)) return Fail("expected a member name");
      Space();
      if (!Take(':')) return Fail("expected ':'");
      Space();
      if (!Value(&m)) return false;
      members->push_back(std::move(m));
      Space();
      if (Take(',')) continue;
      if (Take('}')) return End();
      return Fail("expected ',' or '}'");
    }
  }

  const std::string& reason() const { return reason_; }

 private:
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

  bool String(std::string* out) {
    ++pos_;  // the opening quote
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
    if (in_.substr(pos_, word.size()) != word) return Fail("bad literal");
    pos_ += word.size();
    return true;
  }

  // Skips any value, checking its syntax; depth bounds the nesting.
  bool Skip(int depth) {
    if (depth > 200) return Fail("nesting too deep");
    Space();
    char c = Peek();
    if (c == '"') {
      std::string ignored;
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
          std::string ignored;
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
    return Number();
  }

  bool Value(JsonMember* m) {
    char c = Peek();
    size_t start = pos_;
    if (c == '"') {
      m->kind = JsonMember::Kind::kString;
      return String(&m->text);
    }
    if (!Skip(0)) return false;
    m->text.assign(in_.substr(start, pos_ - start));
    m->kind = (c == '{' || c == '[')               ? JsonMember::Kind::kNested
              : (c == 't' || c == 'f' || c == 'n') ? JsonMember::Kind::kLiteral
                                                   : JsonMember::Kind::kNumber;
    return true;
  }

  std::string_view in_;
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
    cause::AppendJsonFloat(out, f);
  }
}

bool DecodeJsonObject(std::string_view in, std::vector<JsonMember>* members, std::string* reason) {
  Reader reader(in);
  members->clear();
  if (reader.Object(members)) return true;
  if (reason) *reason = reader.reason();
  return false;
}

}  // namespace mesh::log
