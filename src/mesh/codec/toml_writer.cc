// The "toml" codec's writer, our own (toml++ writes no comments): members by field name, comment
// lines above them, absent members left out.
#include <algorithm>
#include <string>
#include <vector>

#include "mesh/codec/text_codecs.h"
#include "mesh/codec/text_walk.h"
#include "mesh/crypt/base64.h"

namespace mesh::codec {
namespace {

using internal::IsIntegerKind;
using internal::Plain;
using macro::Any;
using macro::Bytes;
using macro::FieldInfo;
using macro::Kind;
using macro::Type;

// Writes a basic (double-quoted) string. In the switch, continue moves on to the next byte, while
// break only leaves the switch for the range checks below.
void AppendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // Multi-byte UTF-8 is kept when valid, else replaced.
    size_t n = internal::Utf8Length(s, i);
    if (n > 0) {
      out.append(s.substr(i, n));
      // The loop's own ++i adds the last step: a three-byte character at 5 sets i to 7, and the
      // next round starts at 8.
      i += n - 1;
    } else {
      // Only the one bad byte is replaced; the next byte is tried afresh.
      out += "\\uFFFD";
    }
  }
  out += '"';
}

// A key goes bare only if it is made of ASCII letters, digits, '_' and '-'. An empty key has no
// bare form, and a dot must be quoted: bare a.b would mean key b inside table a.
void AppendKey(std::string& out, std::string_view key) {
  bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (bare)
    out += key;
  else
    AppendString(out, key);
}

// Resolves wrappers, references and any-values to what is written; null when absent.
const Type* Resolve(const Type* t, const void*& v) {
  // Loops because the layers can nest, as in a nullable holding an any-value. v moves along with
  // t, so on return the two describe the same value; after a null return v may have moved part of
  // the way and should not be used.
  for (;;) {
    if (t->kind == Kind::kWrapper) {
      v = t->deref(v);
      t = t->elem;
    } else if (t->kind == Kind::kNullable) {
      if (!t->has(v)) return nullptr;
      v = t->deref(v);
      t = t->elem;
    } else if (t->kind == Kind::kAny) {
      const auto& a = *static_cast<const Any*>(v);
      if (IsAbsent(a)) return nullptr;
      t = a.type();
      v = a.Ptr();
    } else if (t->kind == Kind::kBytes && static_cast<const Bytes*>(v)->IsNull()) {
      // A null byte value counts as absent and its key is left out, while an empty one that is not
      // null is still written, as an empty string.
      return nullptr;
    } else {
      return t;
    }
  }
}

// A record with a text form does not count as a table, because Inline writes it as a string or a
// date-time.
bool IsTable(const Type* t) { return !t->text_write && (t->kind == Kind::kRecord || t->kind == Kind::kMap); }

// Whether text is an RFC 3339 date-time with an offset, which TOML holds as a value of its own:
// 2006-01-02T15:04:05, an optional fraction, then Z or +hh:mm / -hh:mm.
bool IsOffsetDateTime(std::string_view text) {
  // In the shape, 'd' stands for a digit and other characters for themselves. For
  // "2006-01-02T15:04:05.25+02:00" the shape covers 0 to 18, the fraction 19 to 21, and the zone
  // is the remaining "+02:00".
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !digit(text[i]) : text[i] != kShape[i]) return false;
  }
  size_t i = kShape.size();
  if (i < text.size() && text[i] == '.') {
    size_t start = ++i;
    while (i < text.size() && digit(text[i])) ++i;
    // A dot needs one to nine digits after it, so the fraction stays within nanoseconds.
    if (i == start || i - start > 9) return false;
  }
  // Without a zone the rest is empty and fails both tests, so such a text is written as a quoted
  // string.
  std::string_view zone = text.substr(i);
  return zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digit(zone[1]) &&
                         digit(zone[2]) && zone[3] == ':' && digit(zone[4]) && digit(zone[5]));
}

// A list written as an array of tables: every element is a present record or map.
bool IsTableArray(const Type* t, const void* v) {
  // An empty list has no element to put a [[header]] above, so it is left to Inline, which writes
  // [].
  if (t->kind != Kind::kList || t->size(v) == 0) return false;
  for (size_t i = 0; i < t->size(v); ++i) {
    const void* e = t->at(v, i);
    const Type* et = Resolve(t->elem, e);
    // One absent or non-table element sends the whole list to Inline, since [[header]] blocks can
    // hold tables only.
    if (!et || !IsTable(et)) return false;
  }
  return true;
}

// Builds the document in out_, depth first. Table collects a table's members, writes the simple
// ones as key = value lines, then recurses into those that need a header; Inline handles what must
// fit on one line. On an error out_ is left partly written, so its text is only good after Top
// succeeds.
class TomlWriter {
 public:
  cause::Error Top(const Type* t, const void* v) {
    t = Resolve(t, v);
    if (!t || !IsTable(t)) return Plain("toml: only a record or a map can be written as a document");
    // The root has an empty path because its keys come before any header.
    return Table(t, v, "", 0);
  }
  std::string& out() { return out_; }

 private:
  // type and value are already resolved, so both are non-null in kind and present. value and
  // comment point into the source value and its field table, so a Member must not outlive them.
  struct Member {
    std::string key;
    std::string_view comment;
    const Type* type;
    const void* value;
  };

  // The members of a record (embedded records inline) or map, absent ones left out.
  cause::Error Members(const Type* t, const void* v, std::vector<Member>& members, int depth) {
    if (depth > kMaxDepth) return Plain("toml: value nested too deeply");
    if (t->kind == Kind::kRecord) {
      for (const FieldInfo& f : t->fields) {
        const void* fv = f.Get(v);
        const Type* ft = Resolve(f.type(), fv);
        if (!ft) continue;
        // An embedded record's members join the parent's own, in place and with no table of their
        // own. An embedded value of another kind stays a normal member under its key.
        if (f.embedded() && ft->kind == Kind::kRecord) {
          if (cause::Error err = Members(ft, fv, members, depth + 1)) return err;
          continue;
        }
        members.push_back({f.toml_key, f.comment, ft, fv});
      }
      return {};
    }
    // The visitor is a captureless lambda, so the state it needs travels through this struct as a
    // void pointer.
    struct Ctx {
      const Type* t;
      std::vector<Member>* members;
      cause::Error err;
    } ctx{t, &members, {}};
    t->visit(v, &ctx, [](void* c, const void* k, const void* val) {
      auto* x = static_cast<Ctx*>(c);
      // The visitor returns nothing that could end the visit, so after an error the remaining
      // entries are passed over.
      if (x->err) return;
      std::string key;
      if (x->t->key->kind == Kind::kString) {
        key = *static_cast<const std::string*>(k);
      } else if (IsIntegerKind(x->t->key->kind)) {
        // Number keys become decimal text, which AppendKey can leave bare: -1 holds only '-' and a
        // digit.
        key = internal::NumberText(x->t->key->kind, k);
      } else {
        x->err = Plain("toml: unsupported map key type: " + x->t->key->name);
        return;
      }
      const Type* vt = Resolve(x->t->elem, val);
      if (vt) x->members->push_back({std::move(key), {}, vt, val});
    });
    return ctx.err;
  }

  void Comment(std::string_view comment) {
    if (comment.empty()) return;
    out_ += "# ";
    // A line break would end the TOML comment and let the rest be read as document text, so it
    // becomes a space.
    for (char c : comment) out_ += (c == '\n' || c == '\r') ? ' ' : c;
    out_ += '\n';
  }

  // Writes the body of one table. The caller must already have written its header; path is that
  // header's dotted name with its parts quoted where needed.
  cause::Error Table(const Type* t, const void* v, const std::string& path, int depth) {
    std::vector<Member> members;
    if (cause::Error err = Members(t, v, members, depth)) return err;
    // Key/value pairs first, then sub-tables and arrays of tables.
    for (const Member& m : members) {
      // In TOML a key belongs to the last header above it, so plain keys must come before any
      // sub-table or they would land inside it.
      if (IsTable(m.type) || IsTableArray(m.type, m.value)) continue;
      Comment(m.comment);
      AppendKey(out_, m.key);
      out_ += " = ";
      if (cause::Error err = Inline(m.type, m.value, depth + 1)) return err;
      out_ += '\n';
    }
    for (const Member& m : members) {
      std::string sub = path;
      if (!sub.empty()) sub += '.';
      // The path is extended with the quoted form: path a and key b.c give a."b.c", two levels and
      // not three.
      AppendKey(sub, m.key);
      if (IsTable(m.type)) {
        out_ += '\n';
        Comment(m.comment);
        // The header goes out even for an empty table, so a present but empty map stays distinct
        // from an absent one.
        out_ += "[" + sub + "]\n";
        if (cause::Error err = Table(m.type, m.value, sub, depth + 1)) return err;
      } else if (IsTableArray(m.type, m.value)) {
        // Elements share one path and repeat the header and the comment. A sub-table written under
        // [[a]], such as [a.b], belongs to the latest element, so an element must be finished
        // before the next starts.
        for (size_t i = 0; i < m.type->size(m.value); ++i) {
          const void* e = m.type->at(m.value, i);
          // at gives the raw element, so it is resolved again; IsTableArray has already shown that
          // the result is a present table.
          const Type* et = Resolve(m.type->elem, e);
          out_ += '\n';
          Comment(m.comment);
          out_ += "[[" + sub + "]]\n";
          if (cause::Error err = Table(et, e, sub, depth + 1)) return err;
        }
      }
    }
    return {};
  }

  // A value in inline form.
  cause::Error Inline(const Type* t, const void* v, int depth) {
    if (depth > kMaxDepth) return Plain("toml: value nested too deeply");
    if (t->text_write) {
      auto [text, err] = t->text_write(v);
      if (err) return err;
      // Left unquoted, the text is a TOML date-time; any other text form becomes a string.
      if (IsOffsetDateTime(text))
        out_ += text;
      else
        AppendString(out_, text);
      return {};
    }
    switch (t->kind) {
      case Kind::kBool:
        out_ += *static_cast<const bool*>(v) ? "true" : "false";
        return {};
      case Kind::kString:
        AppendString(out_, *static_cast<const std::string*>(v));
        return {};
      case Kind::kBytes:
        AppendString(out_, crypt::Base64Encode(*static_cast<const Bytes*>(v)));
        return {};
      case Kind::kFloat32:
      case Kind::kFloat64: {
        std::string text = internal::NumberText(t->kind, v);
        // A bare 3 would read back as an integer, so it becomes 3.0. A dot, an exponent or the
        // letters of nan and inf already mark a float.
        if (text.find_first_of(".eni") == std::string::npos) text += ".0";
        out_ += text;
        return {};
      }
      case Kind::kUint64:
        // TOML integers are signed 64-bit, so 9223372036854775807 is the largest that can be
        // written.
        if (*static_cast<const uint64_t*>(v) > static_cast<uint64_t>(INT64_MAX)) {
          return Plain("toml: integer out of range");
        }
        [[fallthrough]];
      case Kind::kInt8:
      case Kind::kInt16:
      case Kind::kInt32:
      case Kind::kInt64:
      case Kind::kUint8:
      case Kind::kUint16:
      case Kind::kUint32:
        out_ += internal::NumberText(t->kind, v);
        return {};
      case Kind::kByteArray: {
        out_ += '[';
        for (size_t i = 0; i < t->length; ++i) {
          if (i) out_ += ", ";
          out_ += std::to_string(static_cast<const uint8_t*>(v)[i]);
        }
        out_ += ']';
        return {};
      }
      case Kind::kList: {
        out_ += '[';
        for (size_t i = 0; i < t->size(v); ++i) {
          const void* e = t->at(v, i);
          const Type* et = Resolve(t->elem, e);
          // TOML has no null, and dropping the element would shift the ones after it, so this is
          // an error and not a gap.
          if (!et) return Plain("toml: an array cannot hold an absent value");
          if (i) out_ += ", ";
          if (cause::Error err = Inline(et, e, depth + 1)) return err;
        }
        out_ += ']';
        return {};
      }
      case Kind::kRecord:
      case Kind::kMap: {
        // Reached for a table inside an array that could not use [[headers]]. Field comments are
        // dropped, since a comment would swallow the rest of the line.
        std::vector<Member> members;
        if (cause::Error err = Members(t, v, members, depth)) return err;
        out_ += '{';
        for (size_t i = 0; i < members.size(); ++i) {
          // Members a = 1 and b = 2 give "{ a = 1, b = 2 }"; no members give "{}".
          out_ += i ? ", " : " ";
          AppendKey(out_, members[i].key);
          out_ += " = ";
          if (cause::Error err = Inline(members[i].type, members[i].value, depth + 1)) return err;
        }
        out_ += members.empty() ? "}" : " }";
        return {};
      }
      default:
        return Plain("toml: unsupported type: " + t->name);
    }
  }

  std::string out_;
};

}  // namespace

cause::Result<std::string> WriteToml(const Any& value) {
  // An absent value is no error: it gives an empty document.
  if (IsAbsent(value)) return {"", {}};
  TomlWriter w;
  if (cause::Error err = w.Top(value.type(), value.Ptr())) return {"", err};
  return {std::move(w.out()), {}};
}

}  // namespace mesh::codec
