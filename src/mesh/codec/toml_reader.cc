// The "toml" codec's reader: toml++'s document read into the target.
#include <toml++/toml.h>

#include <cstdio>
#include <map>
#include <vector>

#include "mesh/codec/text_codecs.h"
#include "mesh/codec/text_scan.h"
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

// A date-time read by toml++ in RFC 3339 form ("Z" for a zero offset; no zone when it has none).
std::string DateTimeText(const toml::date_time& dt) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u", unsigned{dt.date.year},
                        unsigned{dt.date.month}, unsigned{dt.date.day}, unsigned{dt.time.hour},
                        unsigned{dt.time.minute}, unsigned{dt.time.second});
  std::string out(buf, static_cast<size_t>(n));
  // The check for zero guarantees a nonzero digit in the fraction, so the trimming below never
  // leaves a lone dot. 120000000 prints as ".120000000"; the last character that is not '0' sits
  // at index 2, so three characters, ".12", are kept.
  if (dt.time.nanosecond != 0) {
    std::snprintf(buf, sizeof buf, ".%09u", unsigned{dt.time.nanosecond});
    std::string_view fraction(buf);
    out += fraction.substr(0, fraction.find_last_not_of('0') + 1);
  }
  if (dt.offset) {
    const int minutes = dt.offset->minutes;
    if (minutes == 0) {
      out += 'Z';
    } else {
      // The sign is split off first because / and % would both carry it. An offset of -330 minutes
      // gives '-', then 330 / 60 = 5 and 330 % 60 = 30, so "-05:30".
      const int m = minutes < 0 ? -minutes : minutes;
      std::snprintf(buf, sizeof buf, "%c%02d:%02d", minutes < 0 ? '-' : '+', m / 60, m % 60);
      out += buf;
    }
  }
  return out;
}

const char* TomlTypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    // Plain dates and plain times share this name with full date-times.
    default:
      return "date-time";
  }
}

// Walks toml++'s tree and the target's type side by side. Read settles wrappers, nullables and
// any-values, then hands the node to the method for its TOML type. A mismatch is noted in first_
// and the walk goes on, so the rest of the document still reaches the target; fatal_ ends the
// walk. Use one reader per document, since neither error is ever reset.
class TomlReader {
 public:
  void Read(const toml::node& n, const Type* t, void* obj, int depth) {
    // Once fatal_ is set, further calls return here, which is why the loops in Table, Array and
    // Record need no check of their own.
    if (fatal_) return;
    if (depth > kMaxDepth) {
      fatal_ = Plain("toml: value nested too deeply");
      return;
    }
    // Wrappers are peeled without adding to depth, as they match no nesting in the document.
    while (t->kind == Kind::kWrapper) {
      obj = t->mderef(obj);
      t = t->elem;
    }
    // TOML has no null, so a key that is present always engages the nullable; only a missing key
    // leaves it as it was.
    if (t->kind == Kind::kNullable) return Read(n, t->elem, t->engage(obj), depth + 1);
    if (t->kind == Kind::kAny) {
      *static_cast<Any*>(obj) = Generic(n, depth);
      return;
    }
    // A type with a text form takes a date-time or a string; a table (what files held before such
    // types had a text form) is read as the record.
    if (t->text_read && !n.is_table()) return Text(n, t, obj);
    if (const auto* tbl = n.as_table()) return Table(*tbl, t, obj, depth);
    if (const auto* arr = n.as_array()) return Array(*arr, t, obj, depth);
    if (const auto* s = n.as_string()) return String(s->get(), t, obj);
    if (const auto* i = n.as_integer()) return Integer(i->get(), t, obj);
    if (const auto* f = n.as_floating_point()) return Float(f->get(), t, obj);
    if (const auto* b = n.as_boolean()) {
      if (t->kind != Kind::kBool) return Save("boolean", t);
      *static_cast<bool*>(obj) = b->get();
      return;
    }
    Save(TomlTypeName(n), t);
  }

  // A fatal error outranks an earlier mismatch, since it means part of the document was not read.
  cause::Error Result() const { return fatal_ ? fatal_ : first_; }

 private:
  void Save(const char* what, const Type* t) {
    if (!first_) first_ = Plain(cause::Sprintf("toml: cannot decode %s into %s", what, t->name));
  }

  // A value of a type with a text form, from a date-time or a string.
  void Text(const toml::node& n, const Type* t, void* obj) {
    std::string text;
    if (const auto* dt = n.as_date_time())
      text = DateTimeText(dt->get());
    else if (const auto* s = n.as_string())
      text = s->get();
    else
      return Save(TomlTypeName(n), t);
    if (cause::Error err = t->text_read(obj, text); err && !first_) first_ = err;
  }

  // A record or a map.
  void Table(const toml::table& tbl, const Type* t, void* obj, int depth) {
    if (t->kind == Kind::kRecord) return Record(tbl, t, obj, depth);
    if (t->kind != Kind::kMap) return Save("table", t);
    for (const auto& [key, val] : tbl) {
      // TOML keys are always text, so the key is first built in a temporary of the map's key type:
      // "42" becomes the number 42 for an integer key.
      Any kv = Any::Zero(t->key);
      std::string_view ks = key.str();
      // The comma expression makes the plain assignment yield true, so both branches give a
      // success flag.
      bool ok = t->key->kind == Kind::kString ? (*static_cast<std::string*>(kv.MutablePtr()) = ks, true)
                                              : internal::ParseInteger(ks, t->key->kind, kv.MutablePtr());
      if (!ok) {
        // An unusable key drops its entry before emplace, so no half-made entry enters the map.
        Save("table key", t->key);
        continue;
      }
      // The value is read straight into the slot emplace returns. Unlike a list in Array, the map
      // is not cleared before the document's entries go in.
      Read(val, t->elem, t->emplace(obj, kv.Ptr()), depth + 1);
    }
  }

  // A list, or a fixed-size byte array (missing items zero, extra ones dropped).
  void Array(const toml::array& arr, const Type* t, void* obj, int depth) {
    if (t->kind == Kind::kList) {
      // Clearing first makes the document's array replace earlier contents instead of extending
      // them.
      t->clear(obj);
      for (const toml::node& e : arr) Read(e, t->elem, t->append(obj), depth + 1);
      return;
    }
    if (t->kind != Kind::kByteArray) return Save("array", t);
    auto* p = static_cast<uint8_t*>(obj);
    // Zeroing up front covers a short array: [1, 2] into four bytes gives 1, 2, 0, 0.
    for (size_t i = 0; i < t->length; ++i) p[i] = 0;
    for (size_t i = 0; i < arr.size() && i < t->length; ++i)
      Read(*arr.get(i), macro::TypeOf<uint8_t>(), p + i, depth + 1);
  }

  // A text, or bytes in base64.
  void String(const std::string& text, const Type* t, void* obj) {
    if (t->kind == Kind::kString) {
      *static_cast<std::string*>(obj) = text;
    } else if (t->kind == Kind::kBytes) {
      auto [bytes, err] = crypt::Base64Decode(text);
      // The decoder's own error is dropped; bad base64 is reported like any other mismatch.
      if (err) return Save("string", t);
      *static_cast<Bytes*>(obj) = Bytes(std::move(bytes));
    } else {
      Save("string", t);
    }
  }

  void Integer(int64_t value, const Type* t, void* obj) {
    // Going through text lets ParseInteger judge the value against the target kind, as it does for
    // map keys in Table.
    const std::string text = std::to_string(value);
    if (IsIntegerKind(t->kind)) {
      if (!internal::ParseInteger(text, t->kind, obj)) Save("integer", t);
    } else if (t->kind == Kind::kFloat32 || t->kind == Kind::kFloat64) {
      // TOML tells 3 from 3.0, so a float target also takes an integer; otherwise a document
      // writing 3 would fail.
      internal::ParseFloat(text, t->kind, obj);
    } else {
      Save("integer", t);
    }
  }

  // There is no way back to integers: 3.0 into an integer field is a mismatch. A float32 target
  // gets the value rounded to its precision.
  void Float(double value, const Type* t, void* obj) {
    if (t->kind == Kind::kFloat64)
      *static_cast<double*>(obj) = value;
    else if (t->kind == Kind::kFloat32)
      *static_cast<float*>(obj) = static_cast<float>(value);
    else
      Save("float", t);
  }

  void Record(const toml::table& tbl, const Type* t, void* obj, int depth) {
    for (const auto& [key, val] : tbl) {
      std::string_view k = key.str();
      void* target = nullptr;
      const Type* ft = nullptr;
      internal::FindField(t, obj, k, &FieldInfo::toml_key, true, ft, target);
      // ft stays null when no field matches, so unknown keys are skipped without an error.
      if (ft) Read(val, ft, target, depth + 1);
    }
  }

  // Builds a value from the document alone when the target declares no type: tables become maps by
  // name, arrays become vectors, and date-times become the text of DateTimeText.
  Any Generic(const toml::node& n, int depth) {
    // Generic calls itself directly and not through Read, so it has to guard the depth too.
    if (depth > kMaxDepth) {
      if (!fatal_) fatal_ = Plain("toml: value nested too deeply");
      return Any();
    }
    if (const auto* tbl = n.as_table()) {
      std::map<std::string, Any> m;
      for (const auto& [key, val] : *tbl) m[std::string(key.str())] = Generic(val, depth + 1);
      return Any::Of(std::move(m));
    }
    if (const auto* arr = n.as_array()) {
      std::vector<Any> list;
      for (const toml::node& e : *arr) list.push_back(Generic(e, depth + 1));
      return Any::Of(std::move(list));
    }
    if (const auto* s = n.as_string()) return Any::Of(s->get());
    if (const auto* i = n.as_integer()) return Any::Of(i->get());
    if (const auto* f = n.as_floating_point()) return Any::Of(f->get());
    if (const auto* b = n.as_boolean()) return Any::Of(b->get());
    if (const auto* dt = n.as_date_time()) return Any::Of(DateTimeText(dt->get()));
    std::string text;
    if (const auto* d = n.as_date())
      text = cause::Sprintf("%d-%d-%d", d->get().year, d->get().month, d->get().day);
    return Any::Of(text);
  }

  // The first mismatch; later ones are dropped.
  cause::Error first_;
  // Set when nesting passes kMaxDepth; it stops the walk.
  cause::Error fatal_;
};

}  // namespace

cause::Error ReadToml(std::string_view text, const Target& target) {
  // Checked on the raw text, because Read's depth check can only run once toml++ has built the
  // whole tree.
  if (internal::TomlNestingBound(text) > kMaxDepth) return Plain("toml: value nested too deeply");
  try {
    toml::table doc = toml::parse(text);
    TomlReader reader;
    // The root is itself a table node, so a record, a map or an any-value can be the target, under
    // the same rules as nested values.
    reader.Read(doc, target.type, target.object, 0);
    return reader.Result();
  } catch (const toml::parse_error& e) {
    // parse_error is itself a std::exception, so it must be caught first or the line number would
    // be lost.
    return Plain(
        cause::Sprintf("toml: line %d: %s", e.source().begin.line, internal::Sanitized(e.description())));
  } catch (const std::exception& e) {
    return Plain("toml: " + internal::Sanitized(e.what()));
  }
}

}  // namespace mesh::codec
