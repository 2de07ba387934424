// The "yaml" codec's writer and reader (yaml-cpp).
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>

#include "mesh/codec/text_codecs.h"
#include "mesh/codec/text_walk.h"
#include "mesh/crypt/base64.h"

namespace mesh::codec {
namespace {

using internal::IsIntegerKind;
using internal::Shown;
using macro::Any;
using macro::Bytes;
using macro::FieldInfo;
using macro::Kind;
using macro::Type;

cause::Error Plain(std::string text) { return cause::Error::Plain(std::move(text)); }

// Whether a plain scalar with this text would read back as something other than a string.
bool LooksTyped(std::string_view s) {
  // An empty plain scalar reads as null too, so the empty string belongs with the null spellings.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return true;
  bool b;
  if (internal::ParseBool(s, b)) return true;
  int64_t i;
  double d;
  // The parsed values are thrown away; only whether the text parses counts. The string 12 is
  // therefore written as "12" in quotes, while abc stays plain.
  if (internal::ParseInteger(s, Kind::kInt64, &i) || internal::ParseFloat(s, Kind::kFloat64, &d)) return true;
  return false;
}

// ---------------------------------------------------------------- writing

class YamlWriter {
 public:
  // The settings stay with the emitter for the whole document, unlike the quoting and flow marks
  // below, which apply to the next item.
  YamlWriter() {
    out_.SetIndent(2);
    out_.SetNullFormat(YAML::LowerNull);
  }

  cause::Error Value(const Type* t, const void* v, int depth) {
    if (depth > kMaxDepth) return Plain("yaml: value nested too deeply");
    if (t->text_write) {
      auto [text, err] = t->text_write(v);
      if (err) return err;
      return String(text);
    }
    switch (t->kind) {
      case Kind::kBool:
        // Sent straight to the emitter and not through String, which would quote it and turn the
        // bool into a string.
        out_ << (*static_cast<const bool*>(v) ? "true" : "false");
        return {};
      case Kind::kString:
        return String(*static_cast<const std::string*>(v));
      case Kind::kBytes: {
        const auto& b = *static_cast<const Bytes*>(v);
        // Null and empty bytes are kept apart: null for the first, a binary scalar for the second.
        // The binary tag that comes with the data is what lets the reader know to decode it.
        if (b.IsNull()) {
          out_ << YAML::Null;
        } else {
          out_ << YAML::Binary(reinterpret_cast<const unsigned char*>(b.data()), b.size());
        }
        return {};
      }
      case Kind::kByteArray: {
        out_ << YAML::Flow << YAML::BeginSeq;
        // The cast to int makes the emitter print a number; an unsigned char would go out as a
        // character.
        for (size_t i = 0; i < t->length; ++i) out_ << static_cast<int>(static_cast<const uint8_t*>(v)[i]);
        out_ << YAML::EndSeq;
        return {};
      }
      case Kind::kList: {
        size_t n = t->size(v);
        // A block sequence shows itself only through its items, so an empty list is switched to
        // flow style and comes out as []. Empty maps and records are treated alike and give {}.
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
          // All fields are written, absent ones as null, where the TOML and XML writers leave them
          // out. Embedded records get no special treatment and appear under their own key.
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
          // YAML spells these values with a dot; a bare nan or inf is an ordinary string to a YAML
          // reader that follows the core schema.
          if (text == "nan") text = ".nan";
          if (text == "inf") text = ".inf";
          if (text == "-inf") text = "-.inf";
          out_ << text;
          return {};
        }
        return Plain("yaml: cannot marshal type: " + t->name);
    }
  }

  // The emitter does not end the document with a line break, so one is added.
  std::string Text() const { return std::string(out_.c_str()) + "\n"; }
  // The emitter records misuse in its state and does not throw, so this must be checked before
  // Text is used.
  bool Good() const { return out_.good(); }
  std::string Error() const { return out_.GetLastError(); }

 private:
  cause::Error String(const std::string& s) {
    // The quoting mark holds for the next scalar only, so it has to be sent right before the
    // string.
    if (LooksTyped(s)) out_ << YAML::DoubleQuoted;
    out_ << s;
    return {};
  }

  cause::Error Map(const Type* t, const void* v, int depth) {
    if (t->size(v) == 0) out_ << YAML::Flow;
    out_ << YAML::BeginMap;
    // Carries the writer and the error through visit, whose callback captures nothing. Once err is
    // set the remaining entries are skipped.
    struct Ctx {
      YamlWriter* w;
      const Type* t;
      int depth;
      cause::Error err;
    } ctx{this, t, depth, {}};
    t->visit(v, &ctx, [](void* c, const void* k, const void* val) {
      auto* x = static_cast<Ctx*>(c);
      if (x->err) return;
      // The emitter expects key mark, key, value mark, value in this order. The key goes through
      // Value like any other, so a string key such as 12 is quoted too.
      x->w->out_ << YAML::Key;
      if ((x->err = x->w->Value(x->t->key, k, x->depth + 1))) return;
      x->w->out_ << YAML::Value;
      x->err = x->w->Value(x->t->elem, val, x->depth + 1);
    });
    // Returning here leaves the map open in the emitter; that is harmless only because WriteYaml
    // discards the output on an error.
    if (ctx.err) return ctx.err;
    out_ << YAML::EndMap;
    return {};
  }

  YAML::Emitter out_;
};

// ---------------------------------------------------------------- reading

// An upper bound of how deep the text nests: twice the block indentation levels (a sequence may
// sit at its parent key's indentation), the compact "- - " levels and the open flow brackets.
int NestingBound(std::string_view text) {
  // Scans the text line by line without parsing it. flow counts the brackets open across lines,
  // and indents holds the columns of the open blocks, strictly increasing. The lines "a:", "  b:"
  // and "    c: 1" leave three columns, so the bound is 2 * 3 = 6.
  int bound = 0;
  int flow = 0;
  std::vector<size_t> indents;
  size_t i = 0;
  while (i < text.size()) {
    size_t eol = text.find('\n', i);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(i, eol - i);
    i = eol + 1;
    size_t indent = line.find_first_not_of(' ');
    // Blank and comment lines say nothing about nesting, and their indentation must not close open
    // blocks.
    if (indent == std::string_view::npos || line[indent] == '#' || line[indent] == '\r') continue;
    int dashes = 0;
    // Inside open flow brackets indentation has no meaning, so the block columns are left alone.
    if (flow == 0) {
      while (!indents.empty() && indents.back() >= indent) indents.pop_back();
      indents.push_back(indent);
      size_t p = indent;
      // Counts the indicators stacked on one line, each of which opens a level without a line of
      // its own. In "- - x" p goes 0, 2, 4 and stops at x: two dashes and one column give 2 * 1 +
      // 2 = 4.
      while (p < line.size() && (line[p] == '-' || line[p] == '?') &&
             (p + 1 == line.size() || line[p + 1] == ' ')) {
        ++dashes;
        p = line.find_first_not_of(' ', p + 1);
        if (p == std::string_view::npos) break;
      }
    }
    char quote = 0;
    // Tracks the deepest point of the line and not its end: "[[1], [2]]" peaks at 2 although flow
    // is back to 0 afterwards.
    int line_flow = flow;
    for (size_t k = indent; k < line.size(); ++k) {
      char c = line[k];
      if (quote) {
        // Only double quotes know backslash escapes, so the next character is skipped there. In
        // single quotes a doubled quote closes and reopens, which leaves the state right.
        if (c == '\\' && quote == '"')
          ++k;
        else if (c == quote)
          quote = 0;
        continue;
      }
      if (c == '"' || c == '\'')
        quote = c;
      else if (c == '#' && (k == 0 || line[k - 1] == ' '))
        break;
      else if (c == '[' || c == '{')
        line_flow = std::max(line_flow, ++flow);
      else if ((c == ']' || c == '}') && flow > 0)
        --flow;
    }
    bound = std::max(bound, 2 * static_cast<int>(indents.size()) + dashes + line_flow);
  }
  return bound;
}

// Whether the text holds anything but blanks and comments.
bool HasContent(std::string_view text) {
  // The function returns at the first character of content, so a '#' can only be met after blanks
  // and always starts a comment. A lone "---" counts as content.
  bool comment = false;
  for (char c : text) {
    if (c == '\n')
      comment = false;
    else if (comment || c == ' ' || c == '\t' || c == '\r')
      continue;
    else if (c == '#')
      comment = true;
    else
      return true;
  }
  return false;
}

// The full form of !!binary, as yaml-cpp reports it on a node.
constexpr const char* kBinaryTag = "tag:yaml.org,2002:binary";

// Walks yaml-cpp's tree and the target's type together. Mismatches are collected in errors_ with
// their lines and the walk goes on, so the target may be partly filled even when Result reports an
// error. Excessive depth or too many visits set fatal_, which makes further calls to Read and
// Generic return at once. A reader serves one document, because its budget is never refilled.
class YamlReader {
 public:
  // The budget grows with the input but has a floor: 200 bytes get 10000 visits, 5000 bytes get
  // 50000.
  explicit YamlReader(size_t input_size) : budget_(std::max<size_t>(10000, input_size * 10)) {}

  void Read(const YAML::Node& n, const Type* t, void* obj, int depth) {
    if (fatal_) return;
    if (budget_ == 0 || depth > kMaxDepth) {
      fatal_ = Plain(budget_ == 0 ? "yaml: document contains excessive aliasing"
                                  : "yaml: value nested too deeply");
      return;
    }
    // Charged per visit and not per node: an alias shares its node with the anchor, so a small
    // text can unfold into a huge number of visits.
    --budget_;
    while (t->kind == Kind::kWrapper) {
      obj = t->mderef(obj);
      t = t->elem;
    }
    if (t->kind == Kind::kNullable) {
      // An explicit null empties the nullable; anything else engages it and is read into the inner
      // value.
      if (n.IsNull()) {
        t->reset(obj);
        return;
      }
      Read(n, t->elem, t->engage(obj), depth + 1);
      return;
    }
    if (t->kind == Kind::kAny) {
      *static_cast<Any*>(obj) = Generic(n, depth);
      return;
    }
    // Only scalars go to the text form. A map or a sequence falls through to the normal reading,
    // so such a type can still be given as a record.
    if (t->text_read && n.IsScalar()) {
      if (cause::Error err = t->text_read(obj, n.Scalar()); err && errors_.size() < 8) {
        errors_.push_back(cause::Sprintf("line %d: %s", n.Mark().line + 1, cause::Parse(err).message));
      }
      return;
    }
    switch (n.Type()) {
      // Null empties bytes, lists and maps; other kinds keep the value they had.
      case YAML::NodeType::Null:
        if (t->kind == Kind::kBytes)
          static_cast<Bytes*>(obj)->SetNull();
        else if (t->kind == Kind::kList || t->kind == Kind::kMap)
          t->clear(obj);
        return;
      case YAML::NodeType::Scalar:
        return Scalar(n, t, obj);
      case YAML::NodeType::Sequence:
        return Sequence(n, t, obj, depth);
      case YAML::NodeType::Map:
        return Mapping(n, t, obj, depth);
      default:
        return;
    }
  }

  cause::Error Result() const {
    if (fatal_) return fatal_;
    if (errors_.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const std::string& e : errors_) text += "\n  " + e;
    return Plain(text);
  }

 private:
  void TypeError(const YAML::Node& n, const char* tag, const Type* t) {
    if (errors_.size() >= 8) return;
    std::string value = n.IsScalar() ? " `" + Shown(n.Scalar()) + "`" : "";
    // yaml-cpp counts lines from 0, hence the + 1.
    errors_.push_back(
        cause::Sprintf("line %d: cannot unmarshal %s%s into %s", n.Mark().line + 1, tag, value, t->name));
  }

  // Names what the scalar looks like, for error messages only. The tests run in the order Generic
  // uses: a plain 12 is "!!int", while a quoted "12" has the tag "!" and is "!!str".
  static const char* TagOf(const YAML::Node& n) {
    if (n.IsSequence()) return "!!seq";
    if (n.IsMap()) return "!!map";
    if (n.Tag() == kBinaryTag) return "!!binary";
    if (n.Tag() == "!") return "!!str";
    const std::string& s = n.Scalar();
    bool b;
    int64_t i;
    double d;
    if (internal::ParseBool(s, b)) return "!!bool";
    if (internal::ParseInteger(s, Kind::kInt64, &i)) return "!!int";
    if (internal::ParseFloat(s, Kind::kFloat64, &d)) return "!!float";
    return "!!str";
  }

  void Scalar(const YAML::Node& n, const Type* t, void* obj) {
    const std::string& s = n.Scalar();
    Kind k = t->kind;
    bool ok = true;
    // A string target takes the scalar's text whatever it looks like, so an unquoted 12 is stored
    // as "12" without an error.
    if (k == Kind::kString) {
      *static_cast<std::string*>(obj) = s;
    } else if (k == Kind::kBytes) {
      // Only a tagged scalar is base64; without the tag the text's own bytes are the value.
      if (n.Tag() == kBinaryTag) {
        auto [bytes, err] = crypt::Base64Decode(s);
        if (err)
          ok = false;
        else
          *static_cast<Bytes*>(obj) = Bytes(std::move(bytes));
      } else {
        *static_cast<Bytes*>(obj) = Bytes(s);
      }
    } else if (k == Kind::kBool) {
      ok = internal::ParseBool(s, *static_cast<bool*>(obj));
    } else if (IsIntegerKind(k)) {
      ok = internal::ParseInteger(s, k, obj);
    } else if (k == Kind::kFloat32 || k == Kind::kFloat64) {
      ok = internal::ParseFloat(s, k, obj);
    } else {
      ok = false;
    }
    // The branches only set ok, so a failed scalar is reported in this one place.
    if (!ok) TypeError(n, TagOf(n), t);
  }

  void Sequence(const YAML::Node& n, const Type* t, void* obj, int depth) {
    if (t->kind == Kind::kList) {
      // The document's list replaces earlier items and does not extend them.
      t->clear(obj);
      for (const YAML::Node& e : n) Read(e, t->elem, t->append(obj), depth + 1);
      return;
    }
    if (t->kind == Kind::kByteArray) {
      auto* p = static_cast<uint8_t*>(obj);
      size_t i = 0;
      for (const YAML::Node& e : n) {
        if (i < t->length) Read(e, macro::TypeOf<uint8_t>(), p + i, depth + 1);
        // i also counts the items past the end. Two items for a length of four leave i at 2 and
        // the loop below zeroes 2 and 3; six items leave it at 6 and that loop does nothing.
        ++i;
      }
      for (; i < t->length; ++i) p[i] = 0;
      return;
    }
    TypeError(n, "!!seq", t);
  }

  void Mapping(const YAML::Node& n, const Type* t, void* obj, int depth) {
    if (t->kind == Kind::kRecord) {
      for (const auto& kv : n) {
        // A field name is always text, so a key that is a list, a map or null cannot match and is
        // skipped, as are unknown names.
        if (!kv.first.IsScalar()) continue;
        const std::string& key = kv.first.Scalar();
        for (const FieldInfo& f : t->fields) {
          if (f.yaml_key == key) {
            Read(kv.second, f.type(), f.Get(obj), depth + 1);
            break;
          }
        }
      }
      return;
    }
    if (t->kind == Kind::kMap) {
      for (const auto& kv : n) {
        // The key is read like a value, into a temporary of the key type, because emplace needs
        // the finished key before there is a slot for the value.
        Any key = Any::Zero(t->key);
        size_t before = errors_.size();
        Read(kv.first, t->key, key.MutablePtr(), depth + 1);
        if (errors_.size() != before || fatal_) continue;
        Read(kv.second, t->elem, t->emplace(obj, key.Ptr()), depth + 1);
      }
      return;
    }
    TypeError(n, "!!map", t);
  }

  Any Generic(const YAML::Node& n, int depth) {
    if (fatal_) return Any();
    // Generic recurses into itself without passing through Read, so it repeats the checks and pays
    // from the same budget.
    if (budget_ == 0 || depth > kMaxDepth) {
      fatal_ = Plain(budget_ == 0 ? "yaml: document contains excessive aliasing"
                                  : "yaml: value nested too deeply");
      return Any();
    }
    --budget_;
    switch (n.Type()) {
      case YAML::NodeType::Scalar: {
        const std::string& s = n.Scalar();
        if (n.Tag() == kBinaryTag) {
          auto [bytes, err] = crypt::Base64Decode(s);
          if (!err) return Any::Of(Bytes(std::move(bytes)));
          // An any-value accepts any content, so data that is not valid base64 is kept as text and
          // raises no error.
          return Any::Of(s);
        }
        // A quoted scalar is a string by intent, so it must return before the guesses below turn
        // "12" into a number.
        if (n.Tag() == "!") return Any::Of(s);
        bool b;
        int64_t i;
        uint64_t u;
        double d;
        if (s == "~" || s == "null" || s == "Null" || s == "NULL") return Any();
        if (internal::ParseBool(s, b)) return Any::Of(b);
        // The order decides the type, from narrow to wide: 5 becomes an int64, 9223372036854775808
        // no longer fits and becomes a uint64, and 20000000000000000000 passes that too and
        // becomes a double. Trying the float first would lose the integers.
        if (internal::ParseInteger(s, Kind::kInt64, &i)) return Any::Of(i);
        if (internal::ParseInteger(s, Kind::kUint64, &u)) return Any::Of(u);
        if (internal::ParseFloat(s, Kind::kFloat64, &d)) return Any::Of(d);
        return Any::Of(s);
      }
      case YAML::NodeType::Sequence: {
        std::vector<Any> list;
        for (const YAML::Node& e : n) list.push_back(Generic(e, depth + 1));
        return Any::Of(std::move(list));
      }
      case YAML::NodeType::Map: {
        std::map<std::string, Any> map;
        for (const auto& kv : n) {
          std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
          // A repeated key overwrites, so the last value wins.
          map[key] = Generic(kv.second, depth + 1);
        }
        return Any::Of(std::move(map));
      }
      default:
        return Any();
    }
  }

  size_t budget_;  // nodes left to visit: aliases may repeat a node many times
  // Holds at most eight messages, which keeps the report short for a document that is wrong
  // throughout.
  std::vector<std::string> errors_;
  cause::Error fatal_;
};

}  // namespace

cause::Result<std::string> WriteYaml(const Any& value) {
  // An absent value still gives a valid document, null, where TOML and XML give empty text.
  if (IsAbsent(value)) return {"null\n", {}};
  YamlWriter w;
  if (cause::Error err = w.Value(value.type(), value.Ptr(), 0)) return {"", err};
  if (!w.Good()) return {"", Plain("yaml: " + w.Error())};
  return {w.Text(), {}};
}

cause::Error ReadYaml(std::string_view text, const Target& target) {
  // Both checks run on the raw text before yaml-cpp sees it; the depth check in YamlReader needs a
  // finished tree and would come too late for the parser's own recursion.
  if (NestingBound(text) > kMaxDepth) return Plain("yaml: value nested too deeply");
  if (!HasContent(text)) return Plain("EOF");
  // The first document only (LoadAll can loop forever on some malformed streams).
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Plain(cause::Sprintf("yaml: line %d: %s", e.mark.line + 1, internal::Sanitized(e.msg)));
  } catch (const std::exception& e) {
    return Plain("yaml: " + internal::Sanitized(e.what()));
  }
  YamlReader reader(text.size());
  // Reading nodes can throw as well as parsing, so the walk has its own guard and exceptions do
  // not reach the caller.
  try {
    reader.Read(doc, target.type, target.object, 0);
  } catch (const std::exception& e) {
    return Plain("yaml: " + internal::Sanitized(e.what()));
  }
  return reader.Result();
}

}  // namespace mesh::codec
