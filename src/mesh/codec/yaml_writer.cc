// The "yaml" codec's writer, on yaml-cpp's emitter.
#include <yaml-cpp/yaml.h>

#include <string>

#include "mesh/codec/text_codecs.h"
#include "mesh/codec/text_walk.h"

namespace mesh::codec {
namespace {

using internal::IsIntegerKind;
using internal::Plain;
using macro::Any;
using macro::Bytes;
using macro::FieldInfo;
using macro::Kind;
using macro::Type;

// The character that a YAML stream cannot hold as it is and that the emitter does not escape: DEL.
bool Unescaped(uint32_t rune) { return rune == 0x7F; }

// Whether a plain scalar with this text would read back as something other than a string.
bool LooksTyped(std::string_view s) {
  // YAML reads each of these spellings, and an empty plain scalar, as null.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return true;
  bool b;
  if (internal::ParseBool(s, b)) return true;
  int64_t i;
  double d;
  if (internal::ParseInteger(s, Kind::kInt64, &i) || internal::ParseFloat(s, Kind::kFloat64, &d)) return true;
  return false;
}

// Writes one document: Value walks the data by its type description and recurses into elements,
// while Map and String handle the cases that need more care. All of them append to the one emitter
// in order. An error returns at once and leaves sequences or maps open, so Text is meaningful only
// after Value has succeeded and Good holds.
class YamlWriter {
 public:
  YamlWriter() {
    out_.SetIndent(2);
    out_.SetNullFormat(YAML::LowerNull);
  }

  cause::Error Value(const Type* t, const void* v, int depth) {
    // Bounds the recursion, so that very deep data ends in an error instead of exhausting the
    // stack.
    if (depth > kMaxDepth) return Plain("yaml: value nested too deeply");
    // A type with its own text form is written as a string whatever its kind, so this test must
    // precede the switch.
    if (t->text_write) {
      auto [text, err] = t->text_write(v);
      if (err) return err;
      return String(text);
    }
    switch (t->kind) {
      case Kind::kBool:
        // Goes straight to the emitter, as String would quote the word and turn the bool into a
        // string.
        out_ << (*static_cast<const bool*>(v) ? "true" : "false");
        return {};
      case Kind::kString:
        return String(*static_cast<const std::string*>(v));
      case Kind::kBytes: {
        const auto& b = *static_cast<const Bytes*>(v);
        if (b.IsNull()) {
          out_ << YAML::Null;
        } else {
          out_ << YAML::Binary(reinterpret_cast<const unsigned char*>(b.data()), b.size());
        }
        return {};
      }
      case Kind::kByteArray: {
        out_ << YAML::Flow << YAML::BeginSeq;
        // The cast makes the emitter write a number: byte 65 comes out as 65, not as the character
        // A.
        for (size_t i = 0; i < t->length; ++i) out_ << static_cast<int>(static_cast<const uint8_t*>(v)[i]);
        out_ << YAML::EndSeq;
        return {};
      }
      case Kind::kList: {
        size_t n = t->size(v);
        // A block sequence without items would show nothing, so an empty list is written in flow
        // style as [].
        if (n == 0) out_ << YAML::Flow;
        out_ << YAML::BeginSeq;
        for (size_t i = 0; i < n; ++i) {
          if (cause::Error err = Value(t->elem, t->at(v, i), depth + 1)) return err;
        }
        out_ << YAML::EndSeq;
        return {};
      }
      case Kind::kMap:
        return Map(t, v, depth);
      case Kind::kRecord: {
        if (t->fields.empty()) out_ << YAML::Flow;
        out_ << YAML::BeginMap;
        for (const FieldInfo& f : t->fields) {
          out_ << YAML::Key << f.yaml_key << YAML::Value;
          if (cause::Error err = Value(f.type(), f.Get(v), depth + 1)) return err;
        }
        out_ << YAML::EndMap;
        return {};
      }
      case Kind::kNullable:
        if (!t->has(v)) {
          out_ << YAML::Null;
          return {};
        }
        return Value(t->elem, t->deref(v), depth + 1);
      case Kind::kWrapper:
        // A wrapper adds no level to the depth count, unlike a nullable or an Any.
        return Value(t->elem, t->deref(v), depth);
      case Kind::kAny: {
        const auto& a = *static_cast<const Any*>(v);
        if (IsAbsent(a)) {
          out_ << YAML::Null;
          return {};
        }
        return Value(a.type(), a.Ptr(), depth + 1);
      }
      default:
        if (IsIntegerKind(t->kind) || t->kind == Kind::kFloat32 || t->kind == Kind::kFloat64) {
          std::string text = internal::NumberText(t->kind, v);
          // YAML spells the special floats with a dot; a bare nan or inf would read back as a
          // string.
          if (text == "nan") text = ".nan";
          if (text == "inf") text = ".inf";
          if (text == "-inf") text = "-.inf";
          out_ << text;
          return {};
        }
        return Plain("yaml: cannot marshal type: " + t->name);
    }
  }

  std::string Text() const { return std::string(out_.c_str()) + "\n"; }
  bool Good() const { return out_.good(); }
  std::string Error() const { return out_.GetLastError(); }

 private:
  // A text as YAML holds it: broken UTF-8 and the characters above replaced, so that a reader
  // takes the document.
  cause::Error String(const std::string& s) {
    // The quoting applies to the next scalar only. The string 123 is written as "123" and stays a
    // string, while hello needs no forced quotes.
    if (LooksTyped(s)) out_ << YAML::DoubleQuoted;
    out_ << internal::ValidUtf8(s, Unescaped);
    return {};
  }

  cause::Error Map(const Type* t, const void* v, int depth) {
    if (t->size(v) == 0) out_ << YAML::Flow;
    out_ << YAML::BeginMap;
    struct Ctx {
      YamlWriter* w;
      const Type* t;
      int depth;
      cause::Error err;
    } ctx{this, t, depth, {}};
    t->visit(v, &ctx, [](void* c, const void* k, const void* val) {
      auto* x = static_cast<Ctx*>(c);
      // The visit goes on after a failure, so later entries are skipped here and the first error
      // is kept.
      if (x->err) return;
      x->w->out_ << YAML::Key;
      // Keys pass through Value too, so a string key such as 123 is quoted like any other string.
      if ((x->err = x->w->Value(x->t->key, k, x->depth + 1))) return;
      x->w->out_ << YAML::Value;
      x->err = x->w->Value(x->t->elem, val, x->depth + 1);
    });
    if (ctx.err) return ctx.err;
    out_ << YAML::EndMap;
    return {};
  }

  YAML::Emitter out_;
};

}  // namespace

cause::Result<std::string> WriteYaml(const Any& value) {
  if (IsAbsent(value)) return {"null\n", {}};
  YamlWriter w;
  if (cause::Error err = w.Value(value.type(), value.Ptr(), 0)) return {"", err};
  // The emitter records a failure in its state instead of reporting it at each write, so one check
  // after the whole walk is enough.
  if (!w.Good()) return {"", Plain("yaml: " + w.Error())};
  return {w.Text(), {}};
}

}  // namespace mesh::codec
