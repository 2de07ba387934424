// The "yaml" codec's reader: libyaml's parse events straight into the target.
#include <yaml.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include "mesh/codec/text_codecs.h"
#include "mesh/codec/text_scan.h"
#include "mesh/codec/text_walk.h"
#include "mesh/crypt/base64.h"

namespace mesh::codec {
namespace {

using internal::IsIntegerKind;
using internal::Plain;
using internal::Shown;
using macro::Any;
using macro::Bytes;
using macro::FieldInfo;
using macro::Kind;
using macro::Type;

constexpr const char* kBinaryTag = "tag:yaml.org,2002:binary";

// What the reader tells apart of a scalar's tag: quoted ("!"), "!!binary", or anything else
// (plain), which is read by its text.
enum class Tag : uint8_t { kPlain, kQuoted, kBinary };

Tag TagFrom(const std::string& tag) {
  if (tag == "!") return Tag::kQuoted;
  if (tag == kBinaryTag) return Tag::kBinary;
  return Tag::kPlain;
}

// The parse events the reader acts on. A node is one of the first four.
enum class Event : uint8_t { kNull, kScalar, kSeqStart, kMapStart, kSeqEnd, kMapEnd, kAlias };

// Raised inside the parse to stop it: the budget ran out or the value nests too deeply.
struct Stop {};

// An anchor as the reader knows it: a number for each anchor the document sets, from 1 in the
// order they come (a name set again is a new anchor); 0 for none.
using Anchor = size_t;
constexpr Anchor kNoAnchor = 0;

// Reads the parse events straight into the target: one frame per open collection, no node
// tree. A record's unknown keys and whatever cannot be stored are skipped as they stream past, so
// memory is what the target holds. Anchored nodes are kept as a compact log of their events while
// they stream past; an alias plays its anchor's events again into wherever it stands.
class YamlReader {
 public:
  YamlReader(size_t input_size, const Type* type, void* obj)
      : budget_(std::max<size_t>(10000, input_size * 10)), top_type_(type), top_obj_(obj) {}

  // One event each; lines count from 0.
  void OnNull(int line, Anchor anchor) {
    Logged(Event::kNull, line, Tag::kPlain, {}, anchor);
    Node(Event::kNull, line, Tag::kPlain, {});
  }
  void OnScalar(int line, Tag tag, Anchor anchor, std::string_view value) {
    Logged(Event::kScalar, line, tag, value, anchor);
    Node(Event::kScalar, line, tag, value);
  }
  void OnSequenceStart(int line, Anchor anchor) {
    Logged(Event::kSeqStart, line, Tag::kPlain, {}, anchor);
    Node(Event::kSeqStart, line, Tag::kPlain, {});
  }
  void OnMapStart(int line, Anchor anchor) {
    Logged(Event::kMapStart, line, Tag::kPlain, {}, anchor);
    Node(Event::kMapStart, line, Tag::kPlain, {});
  }
  void OnSequenceEnd() {
    Logged(Event::kSeqEnd, 0, Tag::kPlain, {}, kNoAnchor);
    End();
  }
  void OnMapEnd() {
    Logged(Event::kMapEnd, 0, Tag::kPlain, {}, kNoAnchor);
    End();
  }
  void OnAlias(int line, Anchor anchor) {
    if (!open_.empty()) {
      LogHead(Event::kAlias, Tag::kPlain, line);
      PutVarint(anchor);
    }
    Alias(anchor);
  }

  cause::Error Result() const {
    if (fatal_) return fatal_;
    if (errors_.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const std::string& e : errors_) text += "\n  " + e;
    return Plain(text);
  }

 private:
  enum class Mode { kRecord, kMap, kList, kByteArray, kAnyList, kAnyMap, kSkip };

  struct Frame {
    Frame(Mode m, const Type* t, void* o) : mode(m), type(t), obj(o) {}
    Mode mode;
    const Type* type;      // the container's type
    void* obj;             // the container
    bool want_key = true;  // records and maps: the next node is a key
    // Records: where the value after the key goes (null type: skip it).
    const Type* next_type = nullptr;
    void* next_obj = nullptr;
    size_t index = 0;     // byte arrays: the next position; skipped nodes: open collections inside
    size_t errors = 0;    // typed maps: the error count before the key was read
    Any key;              // typed maps: the key read
    std::string any_key;  // any-maps: the key read
  };

  // Where an anchored node's events stand in the log.
  struct Range {
    size_t begin = 0, end = 0;
    int line = 0;  // the line the first event's line is counted from
    bool done = false;
  };

  [[noreturn]] void Fatal(const char* text) {
    if (!fatal_) fatal_ = Plain(text);
    throw Stop{};
  }

  void TypeError(int line, std::string_view tag, std::string_view value, bool scalar, const Type* t) {
    if (errors_.size() >= 8) return;
    std::string shown = scalar ? " `" + Shown(value) + "`" : "";
    errors_.push_back(
        cause::Sprintf("line %d: cannot unmarshal %s%s into %s", line + 1, tag, shown, t->name));
  }

  static const char* ScalarTag(Tag tag, std::string_view s) {
    if (tag == Tag::kBinary) return "!!binary";
    if (tag == Tag::kQuoted) return "!!str";
    bool b;
    int64_t i;
    double d;
    if (internal::ParseBool(s, b)) return "!!bool";
    if (internal::ParseInteger(s, Kind::kInt64, &i)) return "!!int";
    if (internal::ParseFloat(s, Kind::kFloat64, &d)) return "!!float";
    return "!!str";
  }

  // ---- the log of anchored nodes

  void PutVarint(uint64_t v) {
    while (v >= 0x80) {
      log_ += static_cast<char>(v | 0x80);
      v >>= 7;
    }
    log_ += static_cast<char>(v);
  }
  uint64_t GetVarint(size_t& pos) const {
    uint64_t v = 0;
    for (int shift = 0; pos < log_.size(); shift += 7) {
      auto b = static_cast<uint8_t>(log_[pos++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) break;
    }
    return v;
  }
  // The event and tag in one byte, then the line as the change from the last logged line.
  void LogHead(Event e, Tag tag, int line) {
    log_ += static_cast<char>(static_cast<uint8_t>(e) | static_cast<uint8_t>(tag) << 4);
    if (e == Event::kSeqEnd || e == Event::kMapEnd) return;
    const int64_t delta = static_cast<int64_t>(line) - log_line_;
    PutVarint(static_cast<uint64_t>(delta) << 1 ^ static_cast<uint64_t>(delta >> 63));
    log_line_ = line;
  }

  // Logs an event while an anchored node is open, or when the event opens one.
  void Logged(Event e, int line, Tag tag, std::string_view value, Anchor anchor) {
    if (anchor != kNoAnchor) {
      Range& r = anchors_[anchor];
      r = Range{log_.size(), 0, log_line_, false};
      if (e == Event::kSeqStart || e == Event::kMapStart) open_.push_back({anchor, log_depth_});
    }
    if (open_.empty() && anchor == kNoAnchor) return;
    LogHead(e, tag, line);
    if (e == Event::kScalar) {
      PutVarint(value.size());
      log_ += value;
    }
    if (e == Event::kSeqStart || e == Event::kMapStart) ++log_depth_;
    if (e == Event::kSeqEnd || e == Event::kMapEnd) --log_depth_;
    bool node_done = e == Event::kNull || e == Event::kScalar || e == Event::kSeqEnd || e == Event::kMapEnd;
    if (anchor != kNoAnchor && (e == Event::kNull || e == Event::kScalar)) {
      Range& r = anchors_[anchor];
      r.end = log_.size();
      r.done = true;
    }
    while (node_done && !open_.empty() && open_.back().second == log_depth_) {
      Range& r = anchors_[open_.back().first];
      r.end = log_.size();
      r.done = true;
      open_.pop_back();
    }
  }

  // Whether the next node is skipped; when it is, its place is taken as if it had been read.
  bool SkipsNode() {
    if (frames_.empty()) return top_done_;
    Frame& f = frames_.back();
    switch (f.mode) {
      case Mode::kSkip:
        return true;
      case Mode::kByteArray:
        return f.index >= f.type->length;
      case Mode::kRecord:
      case Mode::kMap:
        if (f.want_key || (f.mode == Mode::kRecord ? f.next_type != nullptr : errors_.size() == f.errors))
          return false;
        f.want_key = true;
        return true;
      default:
        return false;
    }
  }

  // Plays an anchor's events again where the alias stands (nothing when it would be skipped).
  void Alias(Anchor anchor) {
    if (SkipsNode()) return;
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) return;
    if (!it->second.done) Fatal("yaml: value nested too deeply");  // the alias stands inside its anchor
    const Range r = it->second;
    size_t pos = r.begin;
    int line = r.line;
    while (pos < r.end) {
      const auto head = static_cast<uint8_t>(log_[pos++]);
      const auto e = static_cast<Event>(head & 0x0f);
      const auto tag = static_cast<Tag>(head >> 4);
      if (e == Event::kSeqEnd || e == Event::kMapEnd) {
        End();
        continue;
      }
      const uint64_t zz = GetVarint(pos);
      line += static_cast<int>(static_cast<int64_t>(zz >> 1) ^ -static_cast<int64_t>(zz & 1));
      if (e == Event::kAlias) {
        Alias(GetVarint(pos));
        continue;
      }
      std::string_view value;
      if (e == Event::kScalar) {
        const size_t n = GetVarint(pos);
        value = std::string_view(log_).substr(pos, n);
        pos += n;
      }
      Node(e, line, tag, value);
    }
  }

  // ---- nodes into the target

  void Push(Frame f) {
    if (frames_.size() >= static_cast<size_t>(kMaxDepth)) Fatal("yaml: value nested too deeply");
    frames_.push_back(std::move(f));
  }
  void Skip(Event e) {
    if (e == Event::kSeqStart || e == Event::kMapStart) Push(Frame(Mode::kSkip, nullptr, nullptr));
  }

  void End() {
    Frame& f = frames_.back();
    if (f.mode == Mode::kSkip && f.index > 0) {
      --f.index;
      return;
    }
    if (f.mode == Mode::kByteArray) {
      for (size_t i = f.index; i < f.type->length; ++i) static_cast<uint8_t*>(f.obj)[i] = 0;
    }
    frames_.pop_back();
  }

  void Node(Event e, int line, Tag tag, std::string_view value) {
    if (budget_ == 0) Fatal("yaml: document contains excessive aliasing");
    --budget_;
    if (frames_.empty()) {
      if (top_done_) return;
      top_done_ = true;
      return Value(e, line, tag, value, top_type_, top_obj_);
    }
    Frame& f = frames_.back();
    switch (f.mode) {
      case Mode::kSkip:
        if (e == Event::kSeqStart || e == Event::kMapStart) ++f.index;
        return;
      case Mode::kList:
        return Value(e, line, tag, value, f.type->elem, f.type->append(f.obj));
      case Mode::kByteArray:
        if (f.index >= f.type->length) return Skip(e);
        return Value(e, line, tag, value, macro::TypeOf<uint8_t>(), static_cast<uint8_t*>(f.obj) + f.index++);
      case Mode::kAnyList: {
        auto& list = *static_cast<std::vector<Any>*>(f.obj);
        list.emplace_back();
        return Generic(e, tag, value, list.back());
      }
      default:
        break;
    }
    if (f.want_key) {
      f.want_key = false;
      return Key(f, e, line, tag, value);
    }
    f.want_key = true;
    if (f.mode == Mode::kAnyMap) {
      Any& slot = (*static_cast<std::map<std::string, Any>*>(f.obj))[f.any_key];
      return Generic(e, tag, value, slot);
    }
    if (f.mode == Mode::kMap) {
      if (errors_.size() != f.errors) return Skip(e);
      return Value(e, line, tag, value, f.type->elem, f.type->emplace(f.obj, f.key.Ptr()));
    }
    if (!f.next_type) return Skip(e);
    const Type* t = f.next_type;
    f.next_type = nullptr;
    return Value(e, line, tag, value, t, f.next_obj);
  }

  void Key(Frame& f, Event e, int line, Tag tag, std::string_view value) {
    if (f.mode == Mode::kRecord) {
      f.next_type = nullptr;
      if (e != Event::kScalar) return Skip(e);
      for (const FieldInfo& field : f.type->fields) {
        if (field.yaml_key == value) {
          f.next_type = field.type();
          f.next_obj = field.Get(f.obj);
          break;
        }
      }
      return;
    }
    if (f.mode == Mode::kAnyMap) {
      f.any_key = e == Event::kScalar ? std::string(value) : std::string();
      return Skip(e);
    }
    // A typed map: the key in the map's key type; one that does not fit skips its value.
    f.key = Any::Zero(f.type->key);
    f.errors = errors_.size();
    Value(e, line, tag, value, f.type->key, f.key.MutablePtr());
  }

  // A node into an object of type t.
  void Value(Event e, int line, Tag tag, std::string_view value, const Type* t, void* obj) {
    for (;;) {
      if (t->kind == Kind::kWrapper) {
        obj = t->mderef(obj);
        t = t->elem;
      } else if (t->kind == Kind::kNullable) {
        if (e == Event::kNull) return t->reset(obj);
        obj = t->engage(obj);
        t = t->elem;
      } else {
        break;
      }
    }
    if (t->kind == Kind::kAny) return Generic(e, tag, value, *static_cast<Any*>(obj));
    if (t->text_read && e == Event::kScalar) {
      if (cause::Error err = t->text_read(obj, value); err && errors_.size() < 8) {
        errors_.push_back(cause::Sprintf("line %d: %s", line + 1, cause::Parse(err).message));
      }
      return;
    }
    switch (e) {
      case Event::kNull:
        if (t->kind == Kind::kBytes)
          static_cast<Bytes*>(obj)->SetNull();
        else if (t->kind == Kind::kList || t->kind == Kind::kMap)
          t->clear(obj);
        return;
      case Event::kScalar:
        return Scalar(line, tag, value, t, obj);
      case Event::kSeqStart:
        if (t->kind == Kind::kList) {
          t->clear(obj);
          return Push(Frame(Mode::kList, t, obj));
        }
        if (t->kind == Kind::kByteArray) return Push(Frame(Mode::kByteArray, t, obj));
        TypeError(line, "!!seq", {}, false, t);
        return Skip(e);
      case Event::kMapStart:
        if (t->kind == Kind::kRecord) return Push(Frame(Mode::kRecord, t, obj));
        if (t->kind == Kind::kMap) return Push(Frame(Mode::kMap, t, obj));
        TypeError(line, "!!map", {}, false, t);
        return Skip(e);
      default:
        return;
    }
  }

  void Scalar(int line, Tag tag, std::string_view s, const Type* t, void* obj) {
    Kind k = t->kind;
    bool ok = true;
    if (k == Kind::kString) {
      static_cast<std::string*>(obj)->assign(s);
    } else if (k == Kind::kBytes) {
      if (tag == Tag::kBinary) {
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
    if (!ok) TypeError(line, ScalarTag(tag, s), s, true, t);
  }

  // A node into a value of no declared type.
  void Generic(Event e, Tag tag, std::string_view s, Any& out) {
    switch (e) {
      case Event::kSeqStart:
        out = Any::Of(std::vector<Any>());
        return Push(Frame(Mode::kAnyList, out.type(), out.MutablePtr()));
      case Event::kMapStart:
        out = Any::Of(std::map<std::string, Any>());
        return Push(Frame(Mode::kAnyMap, out.type(), out.MutablePtr()));
      case Event::kScalar:
        out = GenericScalar(tag, s);
        return;
      default:
        out = Any();
        return;
    }
  }

  static Any GenericScalar(Tag tag, std::string_view s) {
    if (tag == Tag::kBinary) {
      auto [bytes, err] = crypt::Base64Decode(s);
      if (!err) return Any::Of(Bytes(std::move(bytes)));
      return Any::Of(std::string(s));
    }
    if (tag == Tag::kQuoted) return Any::Of(std::string(s));
    bool b;
    int64_t i;
    uint64_t u;
    double d;
    if (s == "~" || s == "null" || s == "Null" || s == "NULL") return Any();
    if (internal::ParseBool(s, b)) return Any::Of(b);
    if (internal::ParseInteger(s, Kind::kInt64, &i)) return Any::Of(i);
    if (internal::ParseInteger(s, Kind::kUint64, &u)) return Any::Of(u);
    if (internal::ParseFloat(s, Kind::kFloat64, &d)) return Any::Of(d);
    return Any::Of(std::string(s));
  }

  size_t budget_;  // nodes left to take: aliases may repeat a node many times
  const Type* top_type_;
  void* top_obj_;
  bool top_done_ = false;
  std::vector<Frame> frames_;
  std::vector<std::string> errors_;
  cause::Error fatal_;
  // Anchored nodes: their events, where each stands, the anchors still open (with the log's
  // collection depth at their start) and the line the last logged event stood on.
  std::string log_;
  std::unordered_map<Anchor, Range> anchors_;
  std::vector<std::pair<Anchor, int>> open_;
  int log_depth_ = 0;
  int log_line_ = 0;
};

// Plays libyaml's events of the text's first document into the reader; its failure as the
// codec's error. The reader stops the parse by throwing Stop.
cause::Error Parse(std::string_view text, YamlReader& reader) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return Plain("yaml: out of memory");
  struct Parser {
    yaml_parser_t* p;
    ~Parser() { yaml_parser_delete(p); }
  } owned{&parser};
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::unordered_map<std::string, Anchor> anchors;
  Anchor last = kNoAnchor;
  const auto set = [&](const yaml_char_t* name) -> Anchor {
    if (!name) return kNoAnchor;
    anchors[reinterpret_cast<const char*>(name)] = ++last;
    return last;
  };
  for (bool document = false;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      const char* problem = parser.problem ? parser.problem : "unknown problem parsing YAML content";
      return Plain(
          cause::Sprintf("yaml: line %d: %s", parser.problem_mark.line + 1, internal::Sanitized(problem)));
    }
    struct Event {
      yaml_event_t* e;
      ~Event() { yaml_event_delete(e); }
    } owned_event{&event};
    const int line = static_cast<int>(event.start_mark.line);
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        document = true;
        break;
      case YAML_DOCUMENT_END_EVENT:  // the first document only
        return {};
      case YAML_STREAM_END_EVENT:
        return document ? cause::Error() : Plain("EOF");
      case YAML_SCALAR_EVENT: {
        const auto& scalar = event.data.scalar;
        const std::string_view value(reinterpret_cast<const char*>(scalar.value), scalar.length);
        const bool plain = scalar.style == YAML_PLAIN_SCALAR_STYLE;
        const Anchor anchor = set(scalar.anchor);
        // A plain scalar without a tag is null by its text; any other without one is a string.
        if (!scalar.tag && plain &&
            (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL")) {
          reader.OnNull(line, anchor);
          break;
        }
        const std::string tag = scalar.tag ? reinterpret_cast<const char*>(scalar.tag) : plain ? "?" : "!";
        reader.OnScalar(line, TagFrom(tag), anchor, value);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
        reader.OnSequenceStart(line, set(event.data.sequence_start.anchor));
        break;
      case YAML_MAPPING_START_EVENT:
        reader.OnMapStart(line, set(event.data.mapping_start.anchor));
        break;
      case YAML_SEQUENCE_END_EVENT:
        reader.OnSequenceEnd();
        break;
      case YAML_MAPPING_END_EVENT:
        reader.OnMapEnd();
        break;
      case YAML_ALIAS_EVENT: {
        const std::string name = reinterpret_cast<const char*>(event.data.alias.anchor);
        auto it = anchors.find(name);
        if (it == anchors.end())
          return Plain(cause::Sprintf("yaml: line %d: unknown anchor '%s' referenced", line + 1,
                                      internal::Sanitized(name)));
        reader.OnAlias(line, it->second);
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

cause::Error ReadYaml(std::string_view text, const Target& target) {
  if (internal::YamlNestingBound(text) > kMaxDepth) return Plain("yaml: value nested too deeply");
  if (!internal::YamlHasContent(text)) return Plain("EOF");
  // libyaml holds no token past the 1024 characters in which a mapping key must end, so that a
  // long flow collection streams through as it is read.
  YamlReader reader(text.size(), target.type, target.object);
  try {
    if (cause::Error err = Parse(text, reader)) return err;
  } catch (const Stop&) {
  } catch (const std::exception& e) {
    return Plain("yaml: " + internal::Sanitized(e.what()));
  }
  return reader.Result();
}

}  // namespace mesh::codec
