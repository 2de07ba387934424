// The JSON engine's writer, the per-record plans and the written form of a Number.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "mesh/cause/json_text.h"
#include "mesh/codec/codec.h"
#include "mesh/codec/json_plan.h"
#include "mesh/codec/jsonizer.h"
#include "mesh/crypt/base64.h"

namespace mesh::codec {

using cause::AppendJsonString;

namespace internal {

using macro::FieldInfo;
using macro::Kind;
using macro::Type;

namespace {

// The record an embedded field holds (by value or through a reference), or null.
const Type* EmbeddedRecord(const Type* t) {
  const Type* o = t->Origin();
  // A null here makes AddKeys treat the field as an ordinary one, so an embedded field that holds
  // no record is read under its own key.
  return o->kind == Kind::kRecord ? o : nullptr;
}

// The path holds the embedded fields leading from the plan's record to this one. It is shared by
// the whole recursion and restored after each step, so each key takes its own copy. Example: a
// record with field a and an embedded E with fields b and a gives the keys a by [a] and b by [E,
// b]; E's own a is dropped.
void AddKeys(JsonPlan& plan, const Type* record, std::vector<const FieldInfo*>& path, int depth) {
  // Outer keys shadow the keys of embedded records, so embedded ones are added after.
  std::vector<const FieldInfo*> embedded;
  for (const FieldInfo& f : record->fields) {
    const Type* ft = f.type();
    if (f.embedded() && EmbeddedRecord(ft)) {
      embedded.push_back(&f);
      continue;
    }
    // The first key added wins. The comparison is exact, so keys that differ only in case both
    // stay, and the reader's Lookup tries an exact match before a case-blind one, in this order.
    bool taken = std::any_of(plan.keys.begin(), plan.keys.end(),
                             [&](const JsonKey& k) { return k.key == f.json_key; });
    if (taken) continue;
    JsonKey k{f.json_key, path, ft};
    k.path.push_back(&f);
    plan.keys.push_back(std::move(k));
  }
  // A record can embed itself through a reference, and this ends that recursion. Records embedded
  // up to nine levels down still add their keys, since the test comes after the loop above.
  if (depth > 8) return;
  for (const FieldInfo* f : embedded) {
    path.push_back(f);
    AddKeys(plan, EmbeddedRecord(f->type()), path, depth + 1);
    path.pop_back();
  }
}

}  // namespace

// The two halves serve different sides. The writer walks the fields, where an embedded record
// stays one entry that it descends into itself; the reader searches the flattened keys. Escaping
// each key here once lets the writer append the prefix as it is.
const JsonPlan& PlanOf(const Type* record) {
  return *macro::Cached<JsonPlan>(record, macro::kJsonSlot, [record] {
    auto* plan = new JsonPlan();
    for (const FieldInfo& f : record->fields) {
      JsonField jf{&f, f.type(), {}};
      AppendJsonString(jf.prefix, f.json_key);
      jf.prefix += ':';
      plan->fields.push_back(std::move(jf));
    }
    std::vector<const FieldInfo*> path;
    AddKeys(*plan, record, path, 0);
    return plan;
  });
}

}  // namespace internal

namespace {

using internal::JsonField;
using internal::JsonPlan;
using macro::Any;
using macro::Bytes;
using macro::Kind;
using macro::Type;

template <class T>
void AppendInt(std::string& out, T v) {
  // The longest 64-bit integer takes 20 characters with its sign, so the conversion cannot run out
  // of room and its error code needs no check. Byte-sized integers also come out as numbers: 65
  // gives 65, not A.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// Whether a value counts as empty for kOmitEmpty.
bool IsEmptyValue(const Type* t, const void* v) {
  switch (t->kind) {
    case Kind::kBytes:
      return static_cast<const Bytes*>(v)->empty();
    case Kind::kList:
    case Kind::kMap:
      return t->size(v) == 0;
    case Kind::kByteArray:
      // The length is fixed by the type, so an array full of zeros is not empty and is still
      // written.
      return t->length == 0;
    case Kind::kAny:
      return !static_cast<const Any*>(v)->type() || !static_cast<const Any*>(v)->HasValue();
    case Kind::kNullable:
      if (!t->has(v)) return true;
      // A present pointer counts as a value even when what it points to is empty. Other nullables
      // are looked through: one that holds an empty list is itself empty.
      return !t->pointer && IsEmptyValue(t->elem, t->deref(v));
    default:
      return macro::IsZeroScalar(t, v);
  }
}

// Appends the text of one value to the caller's string, with Value choosing the form by kind and
// the container methods calling back into it. An error returns at once and leaves the half-written
// text behind; MarshalValue cuts it off.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  cause::Error Value(const Type* t, const void* v, int depth) {
    // Depth counts steps and not just brackets: going into a nullable or an any-value adds one, a
    // wrapper adds none. References that Value follows in a circle therefore end in this error
    // instead of exhausting the stack.
    if (depth > kMaxDepth) return cause::Plainf("json: unsupported value: nesting deeper than %d", kMaxDepth);
    // The type's own writer is asked before the kind is looked at, so it also decides how an
    // absent value of that type is written. Its text goes out unchanged.
    if (t->json_write) {
      auto [text, err] = t->json_write(v);
      if (err) return err;
      out_ += text;
      return {};
    }
    switch (t->kind) {
      case Kind::kBytes:
        return BytesValue(*static_cast<const Bytes*>(v));
      case Kind::kByteArray:
        return ByteArray(t, v);
      case Kind::kList:
        return List(t, v, depth);
      case Kind::kMap:
        return Map(t, v, depth);
      case Kind::kRecord:
        return Record(t, v, depth);
      case Kind::kNullable:
        if (!t->has(v)) return Null();
        return Value(t->elem, t->deref(v), depth + 1);
      case Kind::kWrapper:
        return Value(t->elem, t->deref(v), depth);
      case Kind::kAny: {
        const auto& a = *static_cast<const Any*>(v);
        if (IsAbsent(a)) return Null();
        return Value(a.type(), a.Ptr(), depth + 1);
      }
      default:
        return Scalar(t, v);
    }
  }

 private:
  cause::Error Null() {
    out_ += "null";
    return {};
  }

  // Booleans, numbers and texts.
  cause::Error Scalar(const Type* t, const void* v) {
    switch (t->kind) {
      case Kind::kBool:
        out_ += *static_cast<const bool*>(v) ? "true" : "false";
        return {};
      case Kind::kInt8:
        return Int(*static_cast<const int8_t*>(v));
      case Kind::kInt16:
        return Int(*static_cast<const int16_t*>(v));
      case Kind::kInt32:
        return Int(*static_cast<const int32_t*>(v));
      case Kind::kInt64:
        return Int(*static_cast<const int64_t*>(v));
      case Kind::kUint8:
        return Int(*static_cast<const uint8_t*>(v));
      case Kind::kUint16:
        return Int(*static_cast<const uint16_t*>(v));
      case Kind::kUint32:
        return Int(*static_cast<const uint32_t*>(v));
      case Kind::kUint64:
        return Int(*static_cast<const uint64_t*>(v));
      case Kind::kFloat32:
        // The value is widened to double, so the flag has to carry that it was single: 0.1 as a
        // float widens to about 0.10000000149.
        return Float(*static_cast<const float*>(v), true);
      case Kind::kFloat64:
        return Float(*static_cast<const double*>(v), false);
      case Kind::kString:
        AppendJsonString(out_, *static_cast<const std::string*>(v));
        return {};
      default:
        return cause::Plainf("json: unsupported type: %s", t->name);
    }
  }

  template <class T>
  cause::Error Int(T v) {
    AppendInt(out_, v);
    return {};
  }

  // Bytes as base64 text; absent bytes as null.
  cause::Error BytesValue(const Bytes& b) {
    // Null and empty bytes stay distinct: empty ones give an empty text, and the reader turns null
    // back into null bytes. Base64 characters need no escaping, so the quotes are added directly.
    if (b.IsNull()) return Null();
    out_ += '"';
    out_ += crypt::Base64Encode(b);
    out_ += '"';
    return {};
  }

  // A fixed-size byte array as a list of numbers.
  cause::Error ByteArray(const Type* t, const void* v) {
    const auto* p = static_cast<const uint8_t*>(v);
    out_ += '[';
    for (size_t i = 0; i < t->length; ++i) {
      if (i) out_ += ',';
      AppendInt(out_, p[i]);
    }
    out_ += ']';
    return {};
  }

  cause::Error List(const Type* t, const void* v, int depth) {
    out_ += '[';
    const size_t n = t->size(v);
    for (size_t i = 0; i < n; ++i) {
      if (i) out_ += ',';
      if (cause::Error err = Value(t->elem, t->at(v, i), depth + 1)) return err;
    }
    out_ += ']';
    return {};
  }

  cause::Error Record(const Type* t, const void* v, int depth) {
    out_ += '{';
    bool first = true;
    if (cause::Error err = Fields(t, v, depth, first)) return err;
    out_ += '}';
    return {};
  }

  cause::Error Float(double f, bool single) {
    // JSON has no form for these values, so a single one fails the whole write.
    if (std::isnan(f) || std::isinf(f)) {
      return cause::Plainf("json: unsupported value: %s", cause::FloatText(f, single));
    }
    cause::AppendJsonFloat(out_, f, single);
    return {};
  }

  // Writes the members without braces, so that those of an embedded record join the outer object:
  // a=1, an embedded b=2 and c=3 give {"a":1,"b":2,"c":3}. The shared first flag carries the comma
  // state across the nested calls; an embedded record that writes nothing leaves it unchanged.
  cause::Error Fields(const Type* t, const void* v, int depth, bool& first) {
    const JsonPlan& plan = internal::PlanOf(t);
    for (const JsonField& f : plan.fields) {
      const void* fv = f.info->Get(v);
      if (f.info->embedded()) {
        const Type* ft = f.type;
        while (ft->kind == Kind::kNullable) {
          if (!ft->has(fv)) break;
          fv = ft->deref(fv);
          ft = ft->elem;
        }
        if (ft->kind == Kind::kNullable) continue;  // an absent embedded record writes nothing
        if (ft->kind == Kind::kRecord) {
          if (cause::Error err = Fields(ft, fv, depth + 1, first)) return err;
          continue;
        }
      }
      // This must come before the comma, or an omitted field would leave a stray one.
      if (f.info->omit_empty() && IsEmptyValue(f.type, fv)) continue;
      if (!first) out_ += ',';
      first = false;
      out_ += f.prefix;
      if (cause::Error err = Value(f.type, fv, depth + 1)) return err;
    }
    return {};
  }

  struct Entry {
    std::string key;
    const void* value;
  };

  cause::Error Map(const Type* t, const void* v, int depth) {
    const Type* kt = t->key;
    if (kt->kind == Kind::kString) {
      // std::map keeps text keys in byte order already.
      struct Ctx {
        JsonWriter* w;
        const Type* vt;
        int depth;
        bool first;
        cause::Error err;
      } ctx{this, t->elem, depth, true, {}};
      out_ += '{';
      t->visit(v, &ctx, [](void* c, const void* k, const void* val) {
        auto* x = static_cast<Ctx*>(c);
        // The callback has no way to stop the visit, so after an error the remaining entries are
        // passed over and the first error is kept.
        if (x->err) return;
        if (!x->first) x->w->out_ += ',';
        x->first = false;
        AppendJsonString(x->w->out_, *static_cast<const std::string*>(k));
        x->w->out_ += ':';
        x->err = x->w->Value(x->vt, val, x->depth + 1);
      });
      if (ctx.err) return ctx.err;
      out_ += '}';
      return {};
    }
    // This relies on the integer kinds standing together in the enum, as the reader's IsInteger
    // does. The key type is refused even when the map is empty.
    if (kt->kind < Kind::kInt8 || kt->kind > Kind::kUint64) {
      return cause::Plainf("json: unsupported type: %s", t->name);
    }
    // Integer keys are written as text and sorted as text.
    struct Ctx {
      const Type* kt;
      std::vector<Entry> entries;
    } ctx{kt, {}};
    // Entries keep the key's text but only a pointer to the value, so the map must not change
    // until the loop below has written them.
    t->visit(v, &ctx, [](void* c, const void* k, const void* val) {
      auto* x = static_cast<Ctx*>(c);
      std::string key;
      JsonWriter w(key);
      (void)w.Value(x->kt, k, 0);
      x->entries.push_back({std::move(key), val});
    });
    // Byte order of the text, not numeric order: the keys 2, 10 and -1 are written as -1, 10, 2.
    std::sort(ctx.entries.begin(), ctx.entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    out_ += '{';
    for (size_t i = 0; i < ctx.entries.size(); ++i) {
      if (i) out_ += ',';
      AppendJsonString(out_, ctx.entries[i].key);
      out_ += ':';
      if (cause::Error err = Value(t->elem, ctx.entries[i].value, depth + 1)) return err;
    }
    out_ += '}';
    return {};
  }

  std::string& out_;
};

}  // namespace

cause::Error Jsonizer::MarshalValue(const Type* t, const void* v, std::string& out) {
  // The string may already hold the caller's text; on failure it is cut back to this length, so
  // only that text remains.
  size_t mark = out.size();
  JsonWriter w(out);
  cause::Error err = w.Value(t, v, 0);
  if (err) out.resize(mark);
  return err;
}

cause::Error Jsonizer::Marshal(const Any& value, std::string& out) {
  // Handled first because an absent value may have no type to write by.
  if (IsAbsent(value)) {
    out += "null";
    return {};
  }
  return MarshalValue(value.type(), value.Ptr(), out);
}

cause::Result<std::string> Jsonizer::Marshal(const Any& value) {
  std::string out;
  cause::Error err = Marshal(value, out);
  if (err) return {"", err};
  return {std::move(out), {}};
}

// Checks the literal and returns it unchanged, so digits a double would lose survive. For example,
// -0.5e+3 passes, while an empty text, 1. and .5 are refused.
cause::Result<std::string> Number::MarshalJSON() const {
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  std::string_view s = Text;
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  bool ok = true;
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero must stand alone: in 01 the scan stops after the 0, and the final length check
  // refuses the rest.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else {
    ok = i < s.size() && s[i] >= '1' && s[i] <= '9' && digits();
  }
  if (ok && i < s.size() && s[i] == '.') ok = (++i, digits());
  if (ok && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    ok = digits();
  }
  if (!ok || i != s.size())
    return {{}, cause::Plainf("json: invalid number literal %s", cause::Quote(s.substr(0, 32)))};
  return {Text, {}};
}

}  // namespace mesh::codec
