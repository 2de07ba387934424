// Form parsing and the mapping of form values onto records.
#include "mesh/http/form.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "mesh/codec/codec.h"
#include "mesh/codec/jsonizer.h"
#include "mesh/http/media.h"
#include "mesh/types/layout.h"
#include "mesh/types/time.h"
#include "mesh/types/zone.h"

namespace mesh::http {

const std::string_view kUnknownType = "unknown type";
const std::string_view kConvertMapStringSlice = "can not convert to map slices of strings";
const std::string_view kConvertToMapString = "can not convert to map of strings";
const std::string_view kMultiFileHeader = "unsupported field type for multipart.FileHeader";
const std::string_view kMultiFileHeaderLen = "unsupported len of array for []*multipart.FileHeader";

namespace {

using cause::Error;
using cause::Quote;
using macro::Any;
using macro::FieldInfo;
using macro::Kind;
using macro::Type;
using macro::TypeOf;

Error Plain(std::string_view text) { return Error::Plain(std::string(text)); }

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---------------------------------------------------------------- conversions

Error SyntaxError(std::string_view fn, std::string_view text) {
  return cause::Plainf("strconv.%s: parsing %s: invalid syntax", fn, Quote(text));
}
Error RangeError(std::string_view fn, std::string_view text) {
  return cause::Plainf("strconv.%s: parsing %s: value out of range", fn, Quote(text));
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A signed decimal integer of bits width.
cause::Result<int64_t> ParseSigned(std::string_view text, int bits) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!AllDigits(digits)) return {0, SyntaxError("ParseInt", text)};
  uint64_t u = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  uint64_t limit = uint64_t{1} << (bits - 1);
  if (r.ec != std::errc() || (!negative && u >= limit) || (negative && u > limit))
    return {0, RangeError("ParseInt", text)};
  return {negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u), {}};
}

cause::Result<uint64_t> ParseUnsigned(std::string_view text, int bits) {
  if (!AllDigits(text)) return {0, SyntaxError("ParseUint", text)};
  uint64_t u = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), u);
  if (r.ec != std::errc() || (bits < 64 && u >= (uint64_t{1} << bits)))
    return {0, RangeError("ParseUint", text)};
  return {u, {}};
}

bool LowerIs(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

cause::Result<double> ParseFloatText(std::string_view text, int bits) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double v = 0;
  if (LowerIs(s, "inf") || LowerIs(s, "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (LowerIs(s, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Decimal digits with an optional fraction and exponent, or a hexadecimal mantissa with a
    // binary exponent ("0x1p-2").
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    std::string_view body = hex ? s.substr(2) : s;
    if (body.empty() || body[0] == '+' || body[0] == '-') return {0, SyntaxError("ParseFloat", text)};
    if (hex && body.find_first_of("pP") == std::string_view::npos)
      return {0, SyntaxError("ParseFloat", text)};
    if (!hex && body.find_first_of("xXpP") != std::string_view::npos)
      return {0, SyntaxError("ParseFloat", text)};
    auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v, fmt);
    if (r.ptr != body.data() + body.size() || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
      return {0, SyntaxError("ParseFloat", text)};
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow is an error, underflow rounds to zero.
      std::string copy(hex ? std::string("0x") + std::string(body) : std::string(body));
      v = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(v)) return {negative ? -v : v, RangeError("ParseFloat", text)};
    }
  }
  if (negative) v = -v;
  if (bits == 32 && std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())
    return {v, RangeError("ParseFloat", text)};
  return {v, {}};
}

Error ParseBoolText(std::string_view text, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto w : kTrue)
    if (text == w) return out = true, Error();
  for (auto w : kFalse)
    if (text == w) return out = false, Error();
  return SyntaxError("ParseBool", text);
}

int BitsOf(Kind k) {
  switch (k) {
    case Kind::kInt8:
    case Kind::kUint8:
      return 8;
    case Kind::kInt16:
    case Kind::kUint16:
      return 16;
    case Kind::kInt32:
    case Kind::kUint32:
    case Kind::kFloat32:
      return 32;
    default:
      return 64;
  }
}

template <class T>
void Store(void* obj, auto v) {
  *static_cast<T*>(obj) = static_cast<T>(v);
}

bool IsDuration(const Type* t) {
  return t == TypeOf<std::chrono::nanoseconds>() || t == TypeOf<types::Duration>();
}

Error SetTimeField(std::string_view text, void* obj, const FieldInfo* field) {
  auto& out = *static_cast<types::Time*>(obj);
  std::string_view layout = "2006-01-02T15:04:05Z07:00", tag;
  if (field && macro::TagValue(field->tag, "time_format", tag) && !tag.empty()) layout = tag;
  if (LowerIs(layout, "unix") || LowerIs(layout, "unixnano")) {
    auto [n, err] = ParseSigned(text, 64);
    if (err) return err;
    out = LowerIs(layout, "unix") ? types::Time::Unix(n, 0, types::Time::Zone::kLocal)
                                  : types::Time::Unix(0, n, types::Time::Zone::kLocal);
    return {};
  }
  if (text.empty()) {
    out = types::Time();
    return {};
  }
  const types::Zone* zone = &types::LocalZone();
  bool utc = false;
  if (field && macro::TagValue(field->tag, "time_utc", tag) && !ParseBoolText(tag, utc) && utc)
    zone = &types::UtcZone();
  if (field && macro::TagValue(field->tag, "time_location", tag)) {
    auto [named, err] = types::LoadZone(tag);
    if (err) return err;
    zone = named;
  }
  auto [t, err] = types::ParseInLocation(layout, text, *zone);
  if (err) return err;
  out = t;
  return {};
}

// ---------------------------------------------------------------- mapping

struct SetOptions {
  bool has_default = false;
  std::string_view default_value;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual cause::Result<bool> TrySet(const Type* t, void* obj, const FieldInfo* field, std::string_view key,
                                     const SetOptions& options) const = 0;
};

// A temporary object of type t.
struct Scratch {
  explicit Scratch(const Type* t) : value(t->make()) {}
  std::shared_ptr<void> value;
  void* get() const { return value.get(); }
};

// The values of setByForm: every element of a list or fixed array, or the one value.
cause::Result<bool> SetByForm(const Type* t, void* obj, const FieldInfo* field,
                              const std::vector<std::string>* vs, const SetOptions& options) {
  if (!vs && !options.has_default) return {false, {}};
  std::vector<std::string> fallback;
  if (!vs) fallback.emplace_back(options.default_value);
  const std::vector<std::string>& values = vs ? *vs : fallback;
  switch (t->kind) {
    case Kind::kByteArray: {
      if (values.size() != t->length) {
        std::string list = "[";
        for (size_t i = 0; i < values.size(); ++i) {
          if (i) list += ' ';
          list += Quote(values[i]);
        }
        list += ']';
        return {false, cause::Plainf("%s is not valid value for %s", list, t->name)};
      }
      Scratch s(t);
      for (size_t i = 0; i < values.size(); ++i) {
        if (Error err =
                SetWithProperType(values[i], TypeOf<uint8_t>(), static_cast<uint8_t*>(s.get()) + i, field))
          return {true, err};
      }
      t->copy(obj, s.get());
      return {true, {}};
    }
    case Kind::kBytes: {
      std::string bytes;
      for (const std::string& v : values) {
        uint8_t b = 0;
        if (Error err = SetWithProperType(v, TypeOf<uint8_t>(), &b, field)) return {true, err};
        bytes += static_cast<char>(b);
      }
      *static_cast<macro::Bytes*>(obj) = macro::Bytes(std::move(bytes));
      return {true, {}};
    }
    case Kind::kList: {
      Scratch s(t);
      for (const std::string& v : values) {
        if (Error err = SetWithProperType(v, t->elem, t->append(s.get()), field)) return {true, err};
      }
      t->copy(obj, s.get());
      return {true, {}};
    }
    default: {
      std::string_view v =
          vs ? (vs->empty() ? std::string_view() : std::string_view((*vs)[0])) : options.default_value;
      return {true, SetWithProperType(v, t, obj, field)};
    }
  }
}

class FormSource final : public Source {
 public:
  explicit FormSource(const FormValues& values) : values_(values) {}
  cause::Result<bool> TrySet(const Type* t, void* obj, const FieldInfo* field, std::string_view key,
                             const SetOptions& options) const override {
    auto it = values_.find(std::string(key));
    return SetByForm(t, obj, field, it == values_.end() ? nullptr : &it->second, options);
  }

 private:
  const FormValues& values_;
};

cause::Result<bool> SetByFiles(const Type* t, void* obj, const std::vector<FileHeader>& files, size_t first,
                               size_t count) {
  if (t == TypeOf<FileHeader>()) {
    *static_cast<FileHeader*>(obj) = files[first];
    return {true, {}};
  }
  if (t == TypeOf<std::shared_ptr<FileHeader>>()) {
    *static_cast<std::shared_ptr<FileHeader>*>(obj) = std::make_shared<FileHeader>(files[first]);
    return {true, {}};
  }
  if (t->kind == Kind::kList || t->kind == Kind::kByteArray) {
    if (t->kind == Kind::kByteArray && t->length != count) return {false, Plain(kMultiFileHeaderLen)};
    Scratch s(t);
    for (size_t i = 0; i < count; ++i) {
      void* elem = t->kind == Kind::kList ? t->append(s.get()) : static_cast<uint8_t*>(s.get()) + i;
      const Type* et = t->kind == Kind::kList ? t->elem : TypeOf<uint8_t>();
      auto [set, err] = SetByFiles(et, elem, files, first + i, 1);
      if (err || !set) return {set, err};
    }
    t->copy(obj, s.get());
    return {true, {}};
  }
  return {false, Plain(kMultiFileHeader)};
}

class MultipartSource final : public Source {
 public:
  explicit MultipartSource(const MultipartForm& form) : form_(form) {}
  cause::Result<bool> TrySet(const Type* t, void* obj, const FieldInfo* field, std::string_view key,
                             const SetOptions& options) const override {
    auto f = form_.files.find(std::string(key));
    if (f != form_.files.end() && !f->second.empty())
      return SetByFiles(t, obj, f->second, 0, f->second.size());
    auto it = form_.values.find(std::string(key));
    return SetByForm(t, obj, field, it == form_.values.end() ? nullptr : &it->second, options);
  }

 private:
  const MultipartForm& form_;
};

cause::Result<bool> TryToSetValue(const Type* t, void* obj, const FieldInfo* field, const Source& source) {
  std::string_view tag, key;
  SetOptions options;
  if (field && macro::TagValue(field->tag, "form", tag)) {
    size_t comma = tag.find(',');
    key = tag.substr(0, comma);
    std::string_view rest = comma == std::string_view::npos ? std::string_view() : tag.substr(comma + 1);
    while (!rest.empty()) {
      size_t next = rest.find(',');
      std::string_view option = rest.substr(0, next);
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
      size_t eq = option.find('=');
      if (option.substr(0, eq) == "default") {
        options.has_default = true;
        options.default_value = eq == std::string_view::npos ? std::string_view() : option.substr(eq + 1);
      }
    }
  }
  if (key.empty() && field) key = field->name;
  if (key.empty()) return {false, {}};
  return source.TrySet(t, obj, field, key, options);
}

class Mapper {
 public:
  explicit Mapper(const Source& source) : source_(source) {}

  cause::Result<bool> Map(const Type* t, void* obj, const FieldInfo* field) {
    std::string_view tag;
    if (field && macro::TagValue(field->tag, "form", tag) && tag == "-") return {false, {}};
    if (++depth_ > codec::kMaxDepth) return {false, Plain("form: exceeded max depth")};
    auto result = MapInner(t, obj, field);
    --depth_;
    return result;
  }

 private:
  cause::Result<bool> MapInner(const Type* t, void* obj, const FieldInfo* field) {
    if (t->kind == Kind::kNullable) {
      if (t->has(obj)) return Map(t->elem, t->engage(obj), field);
      // A reference made here is kept only when something was set through it. A record type that
      // is already being filled through a new reference further out is not entered again: it
      // would take the same values and never end.
      for (const Type* open : fresh_)
        if (open == t) return {false, {}};
      fresh_.push_back(t);
      auto [set, err] = Map(t->elem, t->engage(obj), field);
      fresh_.pop_back();
      if (!set) t->reset(obj);
      return {set, err};
    }
    bool record = t->kind == Kind::kRecord;
    if (!record || !(field && field->embedded())) {
      auto [set, err] = TryToSetValue(t, obj, field, source_);
      if (err) return {set, err};
      if (set) return {true, {}};
    }
    if (!record) return {false, {}};
    bool any = false;
    for (const FieldInfo& f : t->fields) {
      auto [set, err] = Map(f.type(), f.Get(obj), &f);
      if (err) return {any || set, err};
      any = any || set;
    }
    return {any, {}};
  }

  const Source& source_;
  std::vector<const Type*> fresh_;
  int depth_ = 0;
};

Error MapWith(const Any& target, const Source& source) {
  auto [resolved, err] = codec::ResolveTarget(target);
  if (err) return err;
  return Mapper(source).Map(resolved.type, resolved.object, nullptr).err;
}

}  // namespace

// ---------------------------------------------------------------- public

cause::Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size() || Hex(text[i + 1]) < 0 || Hex(text[i + 2]) < 0) {
        return {{}, cause::Plainf("invalid URL escape %s", Quote(text.substr(i, 3)))};
      }
      out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return {std::move(out), {}};
}

Error ParseQuery(std::string_view text, FormValues& values) {
  Error first;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Plain("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto [key, kerr] = QueryUnescape(pair.substr(0, eq));
    if (kerr) {
      if (!first) first = kerr;
      continue;
    }
    auto [value, verr] =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (verr) {
      if (!first) first = verr;
      continue;
    }
    values[std::move(key)].push_back(std::move(value));
  }
  return first;
}

cause::Result<FormValues> ParseForm(const Request& request) {
  FormValues values;
  Error first;
  const std::string& m = request.method;
  if (m == "POST" || m == "PUT" || m == "PATCH") {
    auto ct = request.headers.find(boost::beast::http::field::content_type);
    std::string type = ct == request.headers.end() ? std::string() : MediaTypeOnly(Text(ct->value()));
    if (type == "application/x-www-form-urlencoded") {
      if (request.body->Size() > kMaxFormBody) {
        first = Plain("http: POST too large");
      } else {
        auto [text, err] = request.body->ReadAll(kMaxFormBody);
        first = err ? err : ParseQuery(text, values);
      }
    }
  }
  Error q = ParseQuery(request.query, values);
  if (!first) first = q;
  return {std::move(values), first};
}

Error MapForm(const Any& target, const FormValues& values) {
  auto [resolved, err] = codec::ResolveTarget(target);
  if (err) return err;
  const Type* t = resolved.type;
  void* obj = resolved.object;
  while (t->kind == Kind::kNullable) {
    obj = t->engage(obj);
    t = t->elem;
  }
  if (t->kind == Kind::kMap && t->key->kind == Kind::kString) {
    if (t->elem->kind == Kind::kList) {
      auto* m = t == TypeOf<std::map<std::string, std::vector<std::string>>>()
                    ? static_cast<std::map<std::string, std::vector<std::string>>*>(obj)
                    : nullptr;
      if (!m) return Plain(kConvertMapStringSlice);
      for (const auto& [k, v] : values) (*m)[k] = v;
      return {};
    }
    auto* m = t == TypeOf<std::map<std::string, std::string>>()
                  ? static_cast<std::map<std::string, std::string>*>(obj)
                  : nullptr;
    if (!m) return Plain(kConvertToMapString);
    for (const auto& [k, v] : values) (*m)[k] = v.empty() ? std::string() : v.back();
    return {};
  }
  return Mapper(FormSource(values)).Map(resolved.type, resolved.object, nullptr).err;
}

Error MapMultipart(const Any& target, const MultipartForm& form) {
  return MapWith(target, MultipartSource(form));
}

Error SetWithProperType(std::string_view text, const Type* t, void* obj, const FieldInfo* field) {
  if (IsDuration(t)) {
    auto [d, err] = ParseDuration(text);
    if (err) return err;
    if (t == TypeOf<types::Duration>())
      static_cast<types::Duration*>(obj)->Nanoseconds = d;
    else
      *static_cast<std::chrono::nanoseconds*>(obj) = std::chrono::nanoseconds(d);
    return {};
  }
  if (t == TypeOf<types::Time>()) return SetTimeField(text, obj, field);
  Kind k = t->kind;
  switch (k) {
    case Kind::kBool: {
      if (text.empty()) return Store<bool>(obj, false), Error();
      return ParseBoolText(text, *static_cast<bool*>(obj));
    }
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64: {
      auto [v, err] = text.empty() ? cause::Result<int64_t>{0, {}} : ParseSigned(text, BitsOf(k));
      if (err) return err;
      if (k == Kind::kInt8) Store<int8_t>(obj, v);
      if (k == Kind::kInt16) Store<int16_t>(obj, v);
      if (k == Kind::kInt32) Store<int32_t>(obj, v);
      if (k == Kind::kInt64) Store<int64_t>(obj, v);
      return {};
    }
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64: {
      auto [v, err] = text.empty() ? cause::Result<uint64_t>{0, {}} : ParseUnsigned(text, BitsOf(k));
      if (err) return err;
      if (k == Kind::kUint8) Store<uint8_t>(obj, v);
      if (k == Kind::kUint16) Store<uint16_t>(obj, v);
      if (k == Kind::kUint32) Store<uint32_t>(obj, v);
      if (k == Kind::kUint64) Store<uint64_t>(obj, v);
      return {};
    }
    case Kind::kFloat32:
    case Kind::kFloat64: {
      auto [v, err] = text.empty() ? cause::Result<double>{0, {}} : ParseFloatText(text, BitsOf(k));
      if (err) return err;
      if (k == Kind::kFloat32)
        Store<float>(obj, v);
      else
        Store<double>(obj, v);
      return {};
    }
    case Kind::kString:
      *static_cast<std::string*>(obj) = std::string(text);
      return {};
    case Kind::kRecord:
    case Kind::kWrapper:
    case Kind::kMap:
      return codec::Jsonizer::UnmarshalValue(text, t, obj);
    default:
      return Plain(kUnknownType);
  }
}

cause::Result<int64_t> ParseDuration(std::string_view text) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  auto invalid = [&] {
    return cause::Result<int64_t>{0, cause::Plainf("time: invalid duration %s", Quote(text))};
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {0, {}};
  if (s.empty()) return invalid();
  constexpr uint64_t kMaxAbs = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // The whole part.
    size_t i = 0;
    uint64_t whole = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (whole > (kMaxAbs - 1) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxAbs) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    bool had_whole = i > 0;
    // The fraction.
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      bool frac_overflow = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (!frac_overflow) {
          if (frac > (kMaxAbs - 1) / 10) {
            frac_overflow = true;
          } else {
            frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
            scale *= 10;
          }
        }
        ++i;
      }
      had_frac = i > start;
    }
    if (!had_whole && !had_frac) return invalid();
    // The unit.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return {0, cause::Plainf("time: missing unit in duration %s", Quote(text))};
    uint64_t per = 0;
    if (unit == "ns")
      per = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      per = 1000;
    else if (unit == "ms")
      per = 1000000;
    else if (unit == "s")
      per = 1000000000;
    else if (unit == "m")
      per = 60000000000;
    else if (unit == "h")
      per = 3600000000000;
    else
      return {0, cause::Plainf("time: unknown unit %s in duration %s", Quote(unit), Quote(text))};
    if (whole > kMaxAbs / per) return invalid();
    uint64_t v = whole * per;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(per) / scale));
      if (v > kMaxAbs) return invalid();
    }
    total += v;
    if (total > kMaxAbs) return invalid();
    s = s.substr(u);
  }
  if (!negative && total > kMaxAbs - 1) return invalid();
  return {negative ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total), {}};
}

}  // namespace mesh::http
