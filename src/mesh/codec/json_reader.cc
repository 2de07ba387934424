// The JSON engine's reader: parser events straight into the target's fields. Texts up to a length
// go through simdjson's on-demand reader, the others (and any text it finds broken) through
// nlohmann-json's SAX parser, which places the errors; MessagePack goes through nlohmann-json too.
#include "mesh/codec/json_reader.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "mesh/cause/json_text.h"
#include "mesh/codec/codec.h"
#include "mesh/codec/json_plan.h"
#include "mesh/codec/jsonizer.h"
#include "mesh/crypt/base64.h"
#include "mesh/dsa/kept.h"
#include "mesh/macro/env.h"

namespace mesh::codec {
namespace {

using cause::AppendJsonString;
using cause::Plainf;

using internal::JsonKey;
using macro::Any;
using macro::Bytes;
using macro::FieldInfo;
using macro::Kind;
using macro::Type;
using JsonDom = nlohmann::json;

enum class Mode { kRecord, kMap, kList, kBytes, kByteArray, kSkip, kRaw };

struct Frame {
  explicit Frame(Mode m, const Type* t = nullptr, void* o = nullptr) : mode(m), type(t), obj(o) {}
  Mode mode;
  const Type* type = nullptr;  // the container's type
  void* obj = nullptr;         // the container
  // Where the next value goes (records and maps, set by key); null type: skip it.
  const Type* next_type = nullptr;
  void* next_obj = nullptr;
  size_t index = 0;  // byte arrays: the next position
  // Raw capture of a value for a type's own reader.
  std::string raw;
  std::vector<bool> need_comma;  // per open container
  std::string closers;           // per open container: '}' or ']'
  bool after_key = false;
};

bool IsInteger(Kind k) { return k >= Kind::kInt8 && k <= Kind::kUint64; }

bool StoreUnsigned(Kind k, void* obj, uint64_t v);

// Stores v into an integer object of kind k; false when it does not fit.
bool StoreSigned(Kind k, void* obj, int64_t v) {
  switch (k) {
    case Kind::kInt8:
      if (v < INT8_MIN || v > INT8_MAX) return false;
      *static_cast<int8_t*>(obj) = static_cast<int8_t>(v);
      return true;
    case Kind::kInt16:
      if (v < INT16_MIN || v > INT16_MAX) return false;
      *static_cast<int16_t*>(obj) = static_cast<int16_t>(v);
      return true;
    case Kind::kInt32:
      if (v < INT32_MIN || v > INT32_MAX) return false;
      *static_cast<int32_t*>(obj) = static_cast<int32_t>(v);
      return true;
    case Kind::kInt64:
      *static_cast<int64_t*>(obj) = v;
      return true;
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return v >= 0 && StoreUnsigned(k, obj, static_cast<uint64_t>(v));
    default:
      return false;
  }
}

bool StoreUnsigned(Kind k, void* obj, uint64_t v) {
  switch (k) {
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      if (v > static_cast<uint64_t>(INT64_MAX)) return false;
      return StoreSigned(k, obj, static_cast<int64_t>(v));
    case Kind::kUint8:
      if (v > UINT8_MAX) return false;
      *static_cast<uint8_t*>(obj) = static_cast<uint8_t>(v);
      return true;
    case Kind::kUint16:
      if (v > UINT16_MAX) return false;
      *static_cast<uint16_t*>(obj) = static_cast<uint16_t>(v);
      return true;
    case Kind::kUint32:
      if (v > UINT32_MAX) return false;
      *static_cast<uint32_t*>(obj) = static_cast<uint32_t>(v);
      return true;
    case Kind::kUint64:
      *static_cast<uint64_t*>(obj) = v;
      return true;
    default:
      return false;
  }
}

class JsonReader {
 public:
  JsonReader(std::string_view input, const Type* type, void* obj, bool msgpack = false,
             ReadOptions options = {})
      : input_(input), top_type_(type), top_obj_(obj), msgpack_(msgpack), options_(options) {}

  // Events of a driver that reads the text itself: texts and keys as views, numbers as their
  // JSON text.
  bool Null() { return Scalar(Token::kNull, "null"); }
  bool Bool(bool b) {
    bool_ = b;
    return Scalar(Token::kBool, b ? "true" : "false");
  }
  bool Int(int64_t v) {
    int_ = v;
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return Scalar(Token::kInt, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  }
  bool Uint(uint64_t v) {
    uint_ = v;
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return Scalar(Token::kUint, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  }
  bool Float(double v, std::string_view text) {
    float_ = v;
    return Scalar(Token::kFloat, text);
  }
  // A number's JSON text: integers that fit 64 bits as integers, anything else as a double. A
  // number beyond the doubles ends the read (overflow() tells it from the other stops).
  bool NumberText(std::string_view text) {
    const char* b = text.data();
    const char* e = b + text.size();
    if (text.find_first_of(".eE") == std::string_view::npos) {
      if (!text.empty() && text[0] == '-') {
        int64_t v = 0;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) return Int(v);
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) return Uint(v);
      }
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) d = std::strtod(std::string(text).c_str(), nullptr);
    if (!std::isfinite(d)) {
      overflow_ = true;
      return false;
    }
    return Float(d, text);
  }
  bool String(std::string_view s) {
    str_ = s;
    if (InRaw()) {
      std::string tok;
      AppendJsonString(tok, s);
      return Scalar(Token::kString, tok);
    }
    return Scalar(Token::kString, {});
  }
  bool StartObject() { return Start(true); }
  bool EndObject() { return End(); }
  bool StartArray() { return Start(false); }
  bool EndArray() { return End(); }
  bool overflow() const { return overflow_; }

  // nlohmann-json's SAX interface (MessagePack, and where a JSON syntax error is placed).
  bool null() { return Null(); }
  bool boolean(bool b) { return Bool(b); }
  bool number_integer(int64_t v) { return Int(v); }
  bool number_unsigned(uint64_t v) { return Uint(v); }
  bool number_float(double v, const std::string& text) {
    if (!text.empty()) return Float(v, text);
    // MessagePack floats come without text: their shortest form (a type's own reader gets JSON).
    char buf[32];
    auto r = std::isfinite(v) ? std::to_chars(buf, buf + sizeof buf, v) : std::to_chars_result{buf, {}};
    std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
    return Float(v, std::isfinite(v) ? t : std::string_view("null"));
  }
  bool string(std::string& s) {
    owned_ = &s;
    bool ok = String(s);
    owned_ = nullptr;
    return ok;
  }
  // MessagePack "bin" and "ext" values: bytes, read like a text (into bytes as they are).
  bool binary(JsonDom::binary_t& b) {
    if (!msgpack_) return Fail(Plainf("json: binary values are not JSON"));
    std::string s(b.begin(), b.end());
    if (!frames_.empty() && (frames_.back().mode == Mode::kSkip || frames_.back().mode == Mode::kRaw))
      return string(s);
    const Type* t;
    void* obj;
    if (!Dest(t, obj)) return true;
    Resolve(t, obj, false);
    if (!t->json_read && t->kind == Kind::kBytes) {
      *static_cast<Bytes*>(obj) = Bytes(std::move(s));
      return true;
    }
    if (!t->json_read && t->kind == Kind::kAny) {
      *static_cast<Any*>(obj) = Any::Of(Bytes(std::move(s)));
      return true;
    }
    // Anything else takes the bytes as a text.
    pending_ = {t, obj};
    return string(s);
  }

  bool start_object(size_t) { return Start(true); }
  bool end_object() { return End(); }
  bool start_array(size_t) { return Start(false); }
  bool end_array() { return End(); }
  bool key(std::string& k) { return Key(k); }

  bool Key(std::string_view k) {
    Frame& f = frames_.back();
    if (f.mode == Mode::kSkip) return true;
    if (f.mode == Mode::kRaw) {
      if (f.need_comma.back()) f.raw += ',';
      f.need_comma.back() = true;
      AppendJsonString(f.raw, k);
      f.raw += ':';
      f.after_key = true;
      return true;
    }
    f.next_type = nullptr;
    f.next_obj = nullptr;
    if (f.mode == Mode::kRecord) {
      const JsonKey* hit = Lookup(f.type, k);
      if (!hit) {  // unknown keys are ignored unless the options refuse them
        if (options_.disallow_unknown_fields)
          Save(Plainf("%s: unknown field %s", Format(), cause::Quote(Short(k))));
        return true;
      }
      void* obj = f.obj;
      for (size_t i = 0; i + 1 < hit->path.size(); ++i) {
        const FieldInfo* e = hit->path[i];
        obj = e->Get(obj);
        const Type* et = e->type();
        while (et->kind == Kind::kNullable) {
          obj = et->engage(obj);
          et = et->elem;
        }
      }
      f.next_type = hit->type;
      f.next_obj = hit->path.back()->Get(obj);
      return true;
    }
    // A map: the key in the map's key type.
    const Type* kt = f.type->key;
    if (kt->kind == Kind::kString) {
      std::string text(k);
      f.next_type = f.type->elem;
      f.next_obj = f.type->emplace(f.obj, &text);
      return true;
    }
    Any key = Any::Zero(kt);
    bool ok = false;
    if (IsInteger(kt->kind)) {
      const char* b = k.data();
      const char* e = k.data() + k.size();
      if (!k.empty() && k[0] == '-') {
        int64_t v = 0;
        auto r = std::from_chars(b, e, v);
        ok = r.ec == std::errc() && r.ptr == e && StoreSigned(kt->kind, key.MutablePtr(), v);
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(b, e, v);
        ok = r.ec == std::errc() && r.ptr == e && StoreUnsigned(kt->kind, key.MutablePtr(), v);
      }
    }
    if (!ok) {
      Save(Plainf("%s: cannot unmarshal number %s into Go value of type %s", Format(), cause::Quote(Short(k)),
                  kt->name));
      return true;
    }
    f.next_type = f.type->elem;
    f.next_obj = f.type->emplace(f.obj, key.Ptr());
    return true;
  }

  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& e) {
    if (msgpack_) {
      if (position >= input_.size())
        syntax_ = cause::Error::Plain("msgpack: unexpected EOF");
      else
        syntax_ = cause::Error::Plain(cause::Sprintf("msgpack: invalid input at offset %d: %s", position,
                                                     std::string(e.what()).substr(0, 160)));
      return false;
    }
    if (position >= input_.size()) {
      syntax_ = cause::Error::Plain("unexpected end of JSON input");
    } else {
      size_t at = position > 0 ? position - 1 : 0;
      syntax_ =
          cause::Error::Plain(cause::Sprintf("invalid JSON at offset %d near %s", at, Excerpt(input_, at)));
    }
    return false;
  }

  cause::Error Result() const {
    if (fatal_) return fatal_;
    if (syntax_) return syntax_;
    return first_;
  }

 private:
  enum class Token { kNull, kBool, kInt, kUint, kFloat, kString };

  static std::string_view Short(std::string_view s) { return s.substr(0, 32); }
  std::string_view Format() const { return msgpack_ ? "msgpack" : "json"; }

  bool Fail(cause::Error err) {
    if (!fatal_) fatal_ = std::move(err);
    return false;
  }
  void Save(cause::Error err) {
    if (!first_) first_ = std::move(err);
  }
  void TypeError(const char* what, const Type* t) {
    Save(Plainf("%s: cannot unmarshal %s into Go value of type %s", Format(), what, t->name));
  }

  bool InRaw() const { return !frames_.empty() && frames_.back().mode == Mode::kRaw; }

  const JsonKey* Lookup(const Type* record, std::string_view k) {
    const auto& keys = internal::PlanOf(record).keys;
    for (const JsonKey& key : keys) {
      if (key.key == k) return &key;
    }
    for (const JsonKey& key : keys) {
      if (cause::EqualFold(key.key, k)) return &key;
    }
    return nullptr;
  }

  // Where the next value goes; false: nowhere (skip it).
  bool Dest(const Type*& t, void*& obj) {
    if (pending_.first) {
      t = pending_.first, obj = pending_.second;
      pending_ = {};
      return true;
    }
    if (frames_.empty()) {
      if (top_done_) return false;
      top_done_ = true;
      t = top_type_, obj = top_obj_;
      return true;
    }
    Frame& f = frames_.back();
    switch (f.mode) {
      case Mode::kRecord:
      case Mode::kMap:
        t = f.next_type, obj = f.next_obj;
        f.next_type = nullptr;
        return t != nullptr;
      case Mode::kList:
        t = f.type->elem, obj = f.type->append(f.obj);
        return true;
      case Mode::kBytes:
        t = macro::TypeOf<uint8_t>();
        static_cast<Bytes*>(f.obj)->push_back('\0');
        obj = &static_cast<Bytes*>(f.obj)->back();
        return true;
      case Mode::kByteArray:
        if (f.index >= f.type->length) return false;
        t = macro::TypeOf<uint8_t>(), obj = static_cast<uint8_t*>(f.obj) + f.index++;
        return true;
      default:
        return false;
    }
  }

  // Resolves references and wrappers down to the object that takes a value. A null token stops
  // at the first reference (it becomes absent). Gives the type with a reader hook when one is met.
  // An any-value that holds a present reference is read into what it refers to.
  void Resolve(const Type*& t, void*& obj, bool null) {
    while (!t->json_read) {
      if (t->kind == Kind::kNullable) {
        if (null) return;
        obj = t->engage(obj);
        t = t->elem;
      } else if (t->kind == Kind::kAny && !null) {
        auto& a = *static_cast<Any*>(obj);
        const Type* at = a.type();
        if (!at || !a.HasValue() || a.ReadOnly() || at->kind != Kind::kNullable || !at->pointer ||
            !at->has(a.Ptr()))
          return;
        obj = at->engage(a.MutablePtr());
        t = at->elem;
      } else if (t->kind == Kind::kWrapper) {
        obj = t->mderef(obj);
        t = t->elem;
      } else {
        return;
      }
    }
  }

  bool RawAppend(std::string_view tok) {
    Frame& f = frames_.back();
    if (f.after_key) {
      f.after_key = false;
    } else if (!f.need_comma.empty()) {
      if (f.need_comma.back()) f.raw += ',';
      f.need_comma.back() = true;
    }
    f.raw += tok;
    return true;
  }

  bool Hook(const Type* t, void* obj, std::string_view raw) {
    if (cause::Error err = t->json_read(obj, raw)) return Fail(err);
    return true;
  }

  bool Scalar(Token tok, std::string_view text) {
    if (!frames_.empty()) {
      Mode m = frames_.back().mode;
      if (m == Mode::kSkip) return true;
      if (m == Mode::kRaw) return RawAppend(text);
    }
    const Type* t;
    void* obj;
    if (!Dest(t, obj)) return true;
    bool null = tok == Token::kNull;
    Resolve(t, obj, null);
    if (t->json_read) {
      if (tok == Token::kString) {
        std::string quoted;
        AppendJsonString(quoted, str_);
        return Hook(t, obj, quoted);
      }
      return Hook(t, obj, text);
    }
    Kind k = t->kind;
    if (null) {
      switch (k) {
        case Kind::kNullable:
          t->reset(obj);
          break;
        case Kind::kAny:
          *static_cast<Any*>(obj) = Any();
          break;
        case Kind::kBytes:
          static_cast<Bytes*>(obj)->SetNull();
          break;
        case Kind::kList:
        case Kind::kMap:
          t->clear(obj);
          break;
        default:
          break;  // null leaves other values unchanged
      }
      return true;
    }
    switch (tok) {
      case Token::kBool:
        if (k == Kind::kBool)
          *static_cast<bool*>(obj) = bool_;
        else if (k == Kind::kAny)
          *static_cast<Any*>(obj) = Any::Of(bool_);
        else
          TypeError("bool", t);
        return true;
      case Token::kString:
        if (k == Kind::kString) {
          if (owned_)
            *static_cast<std::string*>(obj) = std::move(*owned_);
          else
            static_cast<std::string*>(obj)->assign(str_);
        } else if (k == Kind::kBytes) {
          auto [bytes, err] = crypt::Base64Decode(str_);
          if (err)
            Save(err);
          else
            *static_cast<Bytes*>(obj) = Bytes(std::move(bytes));
        } else if (k == Kind::kAny) {
          *static_cast<Any*>(obj) = Any::Of(owned_ ? std::move(*owned_) : std::string(str_));
        } else {
          TypeError("string", t);
        }
        return true;
      case Token::kInt:
      case Token::kUint:
      case Token::kFloat:
        return Number(tok, text, t, obj);
      default:
        return true;
    }
  }

  bool Number(Token tok, std::string_view text, const Type* t, void* obj) {
    Kind k = t->kind;
    double d = tok == Token::kInt    ? static_cast<double>(int_)
               : tok == Token::kUint ? static_cast<double>(uint_)
                                     : float_;
    if (k == Kind::kAny) {
      *static_cast<Any*>(obj) = options_.use_number ? Any::Of(codec::Number{std::string(text)}) : Any::Of(d);
      return true;
    }
    if (k == Kind::kFloat64 || k == Kind::kFloat32) {
      bool fits =
          std::isfinite(d) && (k == Kind::kFloat64 || std::fabs(d) <= std::numeric_limits<float>::max());
      if (!fits) {
        Save(Plainf("%s: cannot unmarshal number %s into Go value of type %s", Format(), Short(text),
                    t->name));
      } else if (k == Kind::kFloat64) {
        *static_cast<double*>(obj) = d;
      } else {
        *static_cast<float*>(obj) = static_cast<float>(d);
      }
      return true;
    }
    if (IsInteger(k)) {
      bool ok = tok == Token::kInt    ? StoreSigned(k, obj, int_)
                : tok == Token::kUint ? StoreUnsigned(k, obj, uint_)
                                      : false;
      if (!ok)
        Save(Plainf("%s: cannot unmarshal number %s into Go value of type %s", Format(), Short(text),
                    t->name));
      return true;
    }
    TypeError("number", t);
    return true;
  }

  bool Start(bool object) {
    if (++depth_ > kMaxDepth) return Fail(Plainf("%s: exceeded max depth %d", Format(), kMaxDepth));
    if (!frames_.empty()) {
      Frame& top = frames_.back();
      if (top.mode == Mode::kSkip) {
        ++top.index;
        return true;
      }
      if (top.mode == Mode::kRaw) {
        RawAppend(object ? "{" : "[");
        frames_.back().need_comma.push_back(false);
        frames_.back().closers += object ? '}' : ']';
        return true;
      }
    }
    const Type* t;
    void* obj;
    if (!Dest(t, obj)) return Push(Frame(Mode::kSkip));
    Resolve(t, obj, false);
    if (t->json_read) {
      Frame f(Mode::kRaw, t, obj);
      f.raw = object ? "{" : "[";
      f.need_comma.push_back(false);
      f.closers += object ? '}' : ']';
      return Push(std::move(f));
    }
    Kind k = t->kind;
    if (k == Kind::kAny) {
      auto& a = *static_cast<Any*>(obj);
      if (object) {
        a = Any::Of(std::map<std::string, Any>());
        return Push(Frame(Mode::kMap, a.type(), a.MutablePtr()));
      }
      a = Any::Of(std::vector<Any>());
      return Push(Frame(Mode::kList, a.type(), a.MutablePtr()));
    }
    if (object) {
      if (k == Kind::kRecord) return Push(Frame(Mode::kRecord, t, obj));
      if (k == Kind::kMap) return Push(Frame(Mode::kMap, t, obj));
      TypeError("object", t);
      return Push(Frame(Mode::kSkip));
    }
    if (k == Kind::kList) {
      t->clear(obj);
      return Push(Frame(Mode::kList, t, obj));
    }
    if (k == Kind::kBytes) {
      *static_cast<Bytes*>(obj) = Bytes(std::string());
      return Push(Frame(Mode::kBytes, t, obj));
    }
    if (k == Kind::kByteArray) return Push(Frame(Mode::kByteArray, t, obj));
    TypeError("array", t);
    return Push(Frame(Mode::kSkip));
  }

  bool Push(Frame f) {
    frames_.push_back(std::move(f));
    return true;
  }

  bool End() {
    --depth_;
    Frame& f = frames_.back();
    if (f.mode == Mode::kSkip && f.index > 0) {
      --f.index;
      return true;
    }
    if (f.mode == Mode::kRaw) {
      f.need_comma.pop_back();
      f.raw += f.closers.back();
      f.closers.pop_back();
      if (!f.need_comma.empty()) return true;
      Frame done = std::move(f);
      frames_.pop_back();
      return Hook(done.type, done.obj, done.raw);
    }
    if (f.mode == Mode::kByteArray) {
      for (size_t i = f.index; i < f.type->length; ++i) static_cast<uint8_t*>(f.obj)[i] = 0;
    }
    frames_.pop_back();
    return true;
  }

  std::string_view input_;
  const Type* top_type_;
  void* top_obj_;
  bool msgpack_;
  ReadOptions options_;
  std::pair<const Type*, void*> pending_{};  // a bin value's destination, already resolved
  bool top_done_ = false;
  std::vector<Frame> frames_;
  int depth_ = 0;
  bool bool_ = false;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  std::string_view str_;          // the text of a string event
  std::string* owned_ = nullptr;  // the same, where the driver lets it be moved
  bool overflow_ = false;
  cause::Error first_;   // the first type error; reading goes on
  cause::Error fatal_;   // a hook's error or too deep nesting; reading stops
  cause::Error syntax_;  // reading stops
};

// A JSON number as the grammar has it: an optional minus, no leading zeros, digits after a point
// and in an exponent.
bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// simdjson's on-demand reader over the whole text, every value visited in order and handed to the
// reader as the same events nlohmann-json's parser gives. invalid: the text broke (any error of
// simdjson's); false without it: the reader stopped.
class IndexedWalk {
 public:
  explicit IndexedWalk(JsonReader& reader) : reader_(reader) {}
  bool invalid() const { return invalid_; }

  template <class V>
  bool Value(V& v) {
    namespace od = simdjson::ondemand;
    od::json_type type;
    if (v.type().get(type)) return Invalid();
    switch (type) {
      case od::json_type::object: {
        od::object object;
        if (v.get_object().get(object)) return Invalid();
        if (!reader_.StartObject()) return false;
        for (auto field : object) {
          std::string_view key;
          od::value value;
          if (field.unescaped_key().get(key)) return Invalid();
          if (!reader_.Key(key)) return false;
          if (field.value().get(value)) return Invalid();
          if (!Value(value)) return false;
        }
        return reader_.EndObject();
      }
      case od::json_type::array: {
        od::array array;
        if (v.get_array().get(array)) return Invalid();
        if (!reader_.StartArray()) return false;
        for (auto item : array) {
          od::value value;
          if (item.get(value)) return Invalid();
          if (!Value(value)) return false;
        }
        return reader_.EndArray();
      }
      case od::json_type::number: {
        std::string_view text = v.raw_json_token();
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
        if (!IsJsonNumber(text)) return Invalid();
        double ignored;
        simdjson::error_code stepped = v.get_double().get(ignored);  // steps past it: the text is read
        (void)stepped;
        return reader_.NumberText(text) || (reader_.overflow() && Invalid());
      }
      case od::json_type::string: {
        std::string_view text;
        if (v.get_string().get(text)) return Invalid();
        return reader_.String(text);
      }
      case od::json_type::boolean: {
        bool b = false;
        if (v.get_bool().get(b)) return Invalid();
        return reader_.Bool(b);
      }
      case od::json_type::null: {
        bool null = false;
        if (v.is_null().get(null) || !null) return Invalid();
        return reader_.Null();
      }
    }
    return Invalid();
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  bool Invalid() {
    invalid_ = true;
    return false;
  }

  JsonReader& reader_;
  bool invalid_ = false;
};

// The longest text read through simdjson's index (a padded copy and the index: up to about seven
// times the text while it is read); a longer one streams through nlohmann-json's parser, which
// holds no more than one token.
size_t IndexedLimit() {
  static const size_t limit = static_cast<size_t>(macro::EnvInt(
      1 << 20, 0, int64_t{1} << 32,
      {"MESH_CODEC_JSON_INDEXED_LIMIT", "MESH-CODEC-JSON-INDEXED-LIMIT", "mesh.codec.json.indexed.limit",
       "mesh_codec_json_indexed_limit", "mesh-codec-json-indexed-limit"}));
  return limit;
}

// A thread's parser and padded copy of the text, kept between reads of texts up to kKeptText so
// that a small text costs no allocation; a longer text, a read begun inside another (a type's own
// reader reading JSON), or one after the thread's kept objects are gone, gets a parser of its
// own, freed after it.
struct IndexedRoom {
  static constexpr size_t kKeptText = 64 * 1024;
  IndexedRoom() {}  // the parser's default constructor is explicit: no aggregate initialization
  simdjson::ondemand::parser parser;
  std::string padded;
  bool busy = false;
};

// Reads text through simdjson. False: the text is not JSON as simdjson reads it, and nothing but
// the events before the break reached the target.
bool ReadIndexed(std::string_view text, JsonReader& reader) {
  IndexedRoom* kept = dsa::ThreadKept<IndexedRoom>();
  std::optional<IndexedRoom> own;
  IndexedRoom& room = kept && !kept->busy && text.size() <= IndexedRoom::kKeptText ? *kept : own.emplace();
  room.busy = true;
  struct Release {
    IndexedRoom& room;
    ~Release() { room.busy = false; }
  } release{room};
  room.padded.assign(text);
  room.padded.resize(text.size() + simdjson::SIMDJSON_PADDING);
  const simdjson::padded_string_view padded(room.padded.data(), text.size(), room.padded.size());
  simdjson::ondemand::document doc;
  if (room.parser.iterate(padded).get(doc)) return false;
  IndexedWalk walk(reader);
  if (!walk.Value(doc)) return !walk.invalid();
  return doc.current_location().error() != simdjson::SUCCESS;  // nothing after the value
}

}  // namespace

namespace internal {

cause::Error UnmarshalStreamed(std::string_view text, const Type* t, void* v, ReadOptions options) {
  JsonReader reader(text, t, v, false, options);
  try {
    JsonDom::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true,
                       false);
  } catch (const std::exception& e) {
    return cause::Error::Plain("json: " + std::string(e.what()).substr(0, 64));
  }
  return reader.Result();
}

}  // namespace internal

// A text the index finds broken is read again from the start by the streaming parser, which
// places the error and gives the target what it gives: what the first read put there, it puts
// there again (lists and bytes are refilled from empty, fields and map entries set once more).
cause::Error Jsonizer::UnmarshalValue(std::string_view text, const Type* t, void* v, ReadOptions options) {
  if (text.size() <= IndexedLimit()) {
    JsonReader reader(text, t, v, false, options);
    if (ReadIndexed(text, reader)) return reader.Result();
  }
  return internal::UnmarshalStreamed(text, t, v, options);
}

cause::Error Jsonizer::UnmarshalMsgpackValue(std::string_view bytes, const Type* t, void* v) {
  JsonReader reader(bytes, t, v, true);
  try {
    JsonDom::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::detail::input_format_t::msgpack, true,
                       false);
  } catch (const std::exception& e) {
    return cause::Error::Plain("msgpack: " + std::string(e.what()).substr(0, 64));
  }
  return reader.Result();
}

cause::Result<Any> Jsonizer::UnmarshalMsgpack(std::string_view bytes, const Any& target) {
  auto [t, err] = ResolveTarget(target);
  if (err) return {target, err};
  return {t.result, UnmarshalMsgpackValue(bytes, t.type, t.object)};
}

cause::Result<Any> Jsonizer::Unmarshal(std::string_view text, const Any& target) {
  auto [t, err] = ResolveTarget(target);
  if (err) return {target, err};
  return {t.result, UnmarshalValue(text, t.type, t.object)};
}

}  // namespace mesh::codec
