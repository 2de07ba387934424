// The "xml" codec's writer and reader (pugixml).
#include <pugixml.hpp>
#include <sstream>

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

// Text with the characters XML cannot hold (controls other than tab and line ends, broken UTF-8)
// replaced by U+FFFD.
std::string XmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Zero bytes are replaced here as well, so the result can be handed over as a C string
      // without being cut short.
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
        out += "\xEF\xBF\xBD";
      else
        out += static_cast<char>(c);
      continue;
    }
    size_t n = internal::Utf8Length(s, i);
    if (n > 0) {
      out.append(s.substr(i, n));
      // The loop's ++i adds the remaining byte of the sequence.
      i += n - 1;
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

// The element name of a type at the top: a record's own name (after the last "."), else the
// type's name.
std::string ElementName(const Type* t) {
  // "shop.Order" gives "Order". Characters outside letters, digits, '_', '-' and '.' become '_',
  // so "Pair<int>" gives "Pair_int_". A leading digit gets a '_' in front, because XML names
  // cannot start with one.
  std::string_view n = t->name;
  size_t dot = n.rfind('.');
  if (dot != std::string_view::npos) n = n.substr(dot + 1);
  std::string s(n);
  for (char& c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) c = '_';
  }
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) s = "_" + s;
  return s;
}

// ---------------------------------------------------------------- writing

class XmlWriter {
 public:
  // Appends the elements of a value named name to parent (none for an absent value).
  cause::Error Value(pugi::xml_node parent, const std::string& name, const Type* t, const void* v,
                     int depth) {
    if (depth > kMaxDepth) return Plain("xml: value nested too deeply");
    // A type's own XML form comes before its text form, and it fills an element that is already
    // appended and named. XmlReader::Read keeps the same precedence.
    if (t->xml_write) {
      pugi::xml_node e = parent.append_child(name.c_str());
      return t->xml_write(v, e);
    }
    if (t->text_write) {
      auto [text, err] = t->text_write(v);
      if (err) return err;
      return Text(parent, name, text);
    }
    switch (t->kind) {
      case Kind::kNullable:
        if (!t->has(v)) return {};
        return Value(parent, name, t->elem, t->deref(v), depth + 1);
      case Kind::kWrapper:
        // A wrapper is no nesting of its own, so depth stays the same; nullables, any-values and
        // list items do count.
        return Value(parent, name, t->elem, t->deref(v), depth);
      case Kind::kAny: {
        const auto& a = *static_cast<const Any*>(v);
        if (IsAbsent(a)) return {};
        return Value(parent, name, a.type(), a.Ptr(), depth + 1);
      }
      case Kind::kList:
        // Items become siblings with the same name and no element around them, so nested lists
        // flatten: [[1, 2], [3]] under n gives three n elements. An empty list leaves no trace.
        for (size_t i = 0; i < t->size(v); ++i) {
          if (cause::Error err = Value(parent, name, t->elem, t->at(v, i), depth + 1)) return err;
        }
        return {};
      case Kind::kRecord: {
        pugi::xml_node e = parent.append_child(name.c_str());
        return Fields(e, t, v, depth);
      }
      case Kind::kMap:
        // Map keys need not be valid element names, and maps have no form here unless the type
        // brings its own.
        return Plain("xml: unsupported type: " + t->name);
      default: {
        std::string text;
        if (cause::Error err = Scalar(t, v, text)) return err;
        return Text(parent, name, text);
      }
    }
  }

 private:
  static cause::Error Text(pugi::xml_node parent, const std::string& name, const std::string& text) {
    pugi::xml_node e = parent.append_child(name.c_str());
    // An empty text adds no text node, but the element itself stays, which keeps an empty string
    // distinct from an absent one.
    if (!text.empty()) e.append_child(pugi::node_pcdata).set_value(XmlText(text).c_str());
    return {};
  }

  // Writes a record's fields into an element that already exists, so an embedded record can call
  // it again with the same element and have its fields inlined.
  cause::Error Fields(pugi::xml_node e, const Type* t, const void* v, int depth) {
    for (const FieldInfo& f : t->fields) {
      const Type* ft = f.type();
      const void* fv = f.Get(v);
      if (f.embedded()) {
        // Looks through nullables until a value or an empty one is reached. If the type is still
        // nullable afterwards, the embedded field is absent and is skipped.
        while (ft->kind == Kind::kNullable && ft->has(fv)) {
          fv = ft->deref(fv);
          ft = ft->elem;
        }
        if (ft->kind == Kind::kNullable) continue;
        if (ft->kind == Kind::kRecord) {
          if (cause::Error err = Fields(e, ft, fv, depth + 1)) return err;
          continue;
        }
      }
      // An embedded field that is no record ends up here too and is written under its own key.
      if (cause::Error err = Value(e, f.xml_key, ft, fv, depth + 1)) return err;
    }
    return {};
  }

  static cause::Error Scalar(const Type* t, const void* v, std::string& text) {
    switch (t->kind) {
      case Kind::kBool:
        text = *static_cast<const bool*>(v) ? "true" : "false";
        return {};
      case Kind::kString:
        text = *static_cast<const std::string*>(v);
        return {};
      case Kind::kBytes:
        text = crypt::Base64Encode(*static_cast<const Bytes*>(v));
        return {};
      case Kind::kByteArray:
        // A fixed-size byte array is base64 text here, whereas the TOML and YAML writers list its
        // bytes as numbers.
        text = crypt::Base64Encode(std::string_view(static_cast<const char*>(v), t->length));
        return {};
      case Kind::kFloat32:
        text = cause::FloatText(*static_cast<const float*>(v), true);
        return {};
      case Kind::kFloat64:
        text = cause::FloatText(*static_cast<const double*>(v));
        return {};
      default:
        if (IsIntegerKind(t->kind)) {
          text = internal::NumberText(t->kind, v);
          return {};
        }
        return Plain("xml: unsupported type: " + t->name);
    }
  }
};

// ---------------------------------------------------------------- reading

std::string DirectText(const pugi::xml_node& e) {
  // Only text directly inside the element counts, joined in order: <a>x<b>y</b>z</a> gives "xz".
  std::string s;
  for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
  }
  return s;
}

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // Blank input has to return here, or the subtraction below would work with npos. For " 42\n", b
  // is 1 and e is 2, so two characters are kept.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Drops the namespace prefix, so "ns:item" matches a field keyed "item"; the namespace itself is
// not compared.
std::string_view LocalName(const char* name) {
  std::string_view n(name);
  size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Reads an element into a value of the given type, recursing through Record for child elements. It
// stops at the first error, unlike the TOML and YAML readers, and the target then keeps whatever
// was read before it.
class XmlReader {
 public:
  cause::Error Read(const pugi::xml_node& e, const Type* t, void* obj, int depth) {
    if (depth > kMaxDepth) return Plain("xml: value nested too deeply");
    if (t->xml_read) return t->xml_read(obj, e);
    // Types with a text form get trimmed text, so indentation around the value does no harm; a
    // plain string keeps its blanks, see Scalar.
    if (t->text_read) return t->text_read(obj, Trim(DirectText(e)));
    switch (t->kind) {
      case Kind::kNullable:
        // The element's mere presence engages the nullable, even when the element is empty.
        return Read(e, t->elem, t->engage(obj), depth + 1);
      case Kind::kWrapper:
        return Read(e, t->elem, t->mderef(obj), depth);
      case Kind::kAny:
        return {};  // a value of no declared type stays empty
      case Kind::kList:
        // One element is one item: a list is read by repeated calls, one per sibling, and that is
        // why it is not cleared here. Items already in the target stay in front.
        return Read(e, t->elem, t->append(obj), depth + 1);
      case Kind::kRecord:
        return Record(e, t, obj, depth);
      case Kind::kMap:
        return Plain("unknown type " + t->name);
      default:
        return Scalar(DirectText(e), t, obj);
    }
  }

 private:
  cause::Error Record(const pugi::xml_node& e, const Type* t, void* obj, int depth) {
    for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
      // Passes over text and comments between child elements; indentation would otherwise be taken
      // for a child.
      if (c.type() != pugi::node_element) continue;
      const Type* ft = nullptr;
      void* target = nullptr;
      if (!internal::FindField(t, obj, LocalName(c.name()), &FieldInfo::xml_key, false, ft, target))
        continue;  // unknown elements are skipped
      if (cause::Error err = Read(c, ft, target, depth + 1)) return err;
    }
    return {};
  }

  static cause::Error Scalar(const std::string& raw, const Type* t, void* obj) {
    Kind k = t->kind;
    // Strings are stored before any trimming, since their leading and trailing blanks are data.
    if (k == Kind::kString) {
      *static_cast<std::string*>(obj) = raw;
      return {};
    }
    std::string_view s = Trim(raw);
    bool ok = true;
    if (k == Kind::kBytes || k == Kind::kByteArray) {
      auto [bytes, err] = crypt::Base64Decode(s);
      if (err) return err;
      if (k == Kind::kBytes) {
        *static_cast<Bytes*>(obj) = Bytes(std::move(bytes));
      } else {
        auto* p = static_cast<uint8_t*>(obj);
        // Short data is padded with zeros and extra bytes are dropped: two decoded bytes into a
        // length of four leave the last two at 0.
        for (size_t i = 0; i < t->length; ++i) p[i] = i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0;
      }
      return {};
    }
    // An empty element sets a number to zero and is no error. A bool is kept out of this rule and
    // goes on to the parser.
    if (s.empty() && k != Kind::kBool) {
      t->zero(obj);
      return {};
    }
    if (k == Kind::kBool) {
      bool& b = *static_cast<bool*>(obj);
      // The one-character spellings are settled here, and the rest is left to ParseBool.
      if (s == "1" || s == "t" || s == "T")
        b = true;
      else if (s == "0" || s == "f" || s == "F")
        b = false;
      else
        ok = internal::ParseBool(s, b);
      if (!ok)
        return Plain(cause::Sprintf("strconv.ParseBool: parsing %s: invalid syntax",
                                    cause::Quote(internal::Shown(s))));
      return {};
    }
    if (IsIntegerKind(k))
      ok = internal::ParseInteger(s, k, obj);
    else if (k == Kind::kFloat32 || k == Kind::kFloat64)
      ok = internal::ParseFloat(s, k, obj);
    else
      return Plain("xml: unsupported type: " + t->name);
    if (!ok)
      return Plain(cause::Sprintf("xml: cannot read %s into %s", cause::Quote(internal::Shown(s)), t->name));
    return {};
  }
};

}  // namespace

cause::Result<std::string> WriteXml(const Any& value) {
  if (IsAbsent(value)) return {"", {}};
  pugi::xml_document doc;
  XmlWriter w;
  const Type* t = value.type();
  const void* v = value.Ptr();
  // The element is named after the value's own type, looking through references and any-values.
  const Type* named = t;
  const void* nv = v;
  // Peels the outer layers so that the element gets the name of the inner type. An absent value at
  // any layer gives an empty document without an error.
  while (named->kind == Kind::kNullable || named->kind == Kind::kAny || named->kind == Kind::kWrapper) {
    if (named->kind == Kind::kAny) {
      const auto& a = *static_cast<const Any*>(nv);
      if (IsAbsent(a)) return {"", {}};
      // a still refers to the outer any-value while both are replaced, so the type and the pointer
      // come from the same object.
      named = a.type(), nv = a.Ptr();
    } else if (named->kind == Kind::kWrapper) {
      // nv must move first: deref belongs to the wrapper type, which is lost once named is
      // replaced.
      nv = named->deref(nv), named = named->elem;
    } else {
      if (!named->has(nv)) return {"", {}};
      nv = named->deref(nv), named = named->elem;
    }
  }
  // A list has no element of its own, so its items are named after the item type and each becomes
  // an element at the top.
  const Type* element = named->kind == Kind::kList ? named->elem->Origin() : named;
  if (cause::Error err = w.Value(doc, ElementName(element), named, nv, 0)) return {"", err};
  std::ostringstream out;
  // Raw output has no added indentation or line breaks, and an empty element is written as <a></a>
  // and not <a/>.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration | pugi::format_no_empty_element_tags,
           pugi::encoding_utf8);
  return {out.str(), {}};
}

cause::Error ReadXml(std::string_view text, const Target& target) {
  pugi::xml_document doc;
  pugi::xml_parse_result r =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) {
    // Input without any element is reported as "EOF", apart from the syntax errors, which carry an
    // offset.
    if (r.status == pugi::status_no_document_element) return Plain("EOF");
    return Plain(cause::Sprintf("XML syntax error at offset %d: %s", r.offset, r.description()));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return Plain("EOF");
  XmlReader reader;
  // The root element's name is not compared with the target's type; only its contents matter.
  return reader.Read(root, target.type, target.object, 0);
}

}  // namespace mesh::codec
