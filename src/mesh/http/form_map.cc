// The mapping of form values onto records: the sources of values by name (a form's values, a
// multipart form's files and values) and the mapper that walks the target's fields.
#include <memory>
#include <vector>

#include "mesh/codec/codec.h"
#include "mesh/http/form.h"

namespace mesh::http {

// Fills a target object from form data by walking its type description and asking a Source for
// each name. MapForm copies straight into text maps and sends other targets to a Mapper;
// MapMultipart goes to the Mapper through MapWith. The Mapper handles references, embedded records
// and nesting, TryToSetValue works out the name and default from the field's tag, and the Source
// picks files or texts. Each step reports whether something was set apart from whether it failed,
// and the Mapper uses the first to decide if it should descend into a record or keep a new
// reference. The first error ends the walk.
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

Error FormError(std::string_view text) { return Error::Plain(std::string(text)); }

struct SetOptions {
  bool has_default = false;
  std::string_view default_value;
};

// The bool of TrySet says whether the name supplied a value: false without an error means absent,
// and the Mapper then tries the fields of a record.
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
  // A null vs means the name is missing; an empty vector means it is present without values. The
  // default stands in only for the first.
  if (!vs && !options.has_default) return {false, {}};
  std::vector<std::string> fallback;
  if (!vs) fallback.emplace_back(options.default_value);
  const std::vector<std::string>& values = vs ? *vs : fallback;
  switch (t->kind) {
    case Kind::kByteArray: {
      // The count must match exactly, with neither padding nor cutting: two values for an array of
      // three fail, and the message lists them. A lone default counts as one value.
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
      // Each value is a number that becomes one byte, not a piece of text: "7" adds the byte 7,
      // and "300" is out of range.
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
        // append yields the place of a new element, which is then converted in place by the
        // element type.
        if (Error err = SetWithProperType(v, t->elem, t->append(s.get()), field)) return {true, err};
      }
      t->copy(obj, s.get());
      return {true, {}};
    }
    default: {
      // A name present without values reads as an empty text, which gives zero for numbers and
      // false for booleans. Further values of the name are ignored.
      std::string_view v =
          vs ? (vs->empty() ? std::string_view() : std::string_view((*vs)[0])) : options.default_value;
      return {true, SetWithProperType(v, t, obj, field)};
    }
  }
}

class FormSource final : public Source {
 public:
  // Only a reference is kept, so the values must outlive the source; the callers here build it
  // inside the very expression that uses it.
  explicit FormSource(const FormValues& values) : values_(values) {}
  cause::Result<bool> TrySet(const Type* t, void* obj, const FieldInfo* field, std::string_view key,
                             const SetOptions& options) const override {
    auto it = values_.find(std::string(key));
    return SetByForm(t, obj, field, it == values_.end() ? nullptr : &it->second, options);
  }

 private:
  const FormValues& values_;
};

// Takes count files starting at first, which must exist: the caller passes only lists that are not
// empty. A single-file field takes the first file and ignores the rest.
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
    if (t->kind == Kind::kByteArray && t->length != count) return {false, FormError(kMultiFileHeaderLen)};
    Scratch s(t);
    for (size_t i = 0; i < count; ++i) {
      void* elem = t->kind == Kind::kList ? t->append(s.get()) : static_cast<uint8_t*>(s.get()) + i;
      const Type* et = t->kind == Kind::kList ? t->elem : TypeOf<uint8_t>();
      // Each element is set by the same function with a window of one file, so a list may hold the
      // files or references to them.
      auto [set, err] = SetByFiles(et, elem, files, first + i, 1);
      if (err || !set) return {set, err};
    }
    t->copy(obj, s.get());
    return {true, {}};
  }
  return {false, FormError(kMultiFileHeader)};
}

class MultipartSource final : public Source {
 public:
  explicit MultipartSource(const MultipartForm& form) : form_(form) {}
  cause::Result<bool> TrySet(const Type* t, void* obj, const FieldInfo* field, std::string_view key,
                             const SetOptions& options) const override {
    auto f = form_.files.find(std::string(key));
    // Files win over values of the same name. A field that cannot hold a file then fails, even if
    // a text was sent under that name too.
    if (f != form_.files.end() && !f->second.empty())
      return SetByFiles(t, obj, f->second, 0, f->second.size());
    auto it = form_.values.find(std::string(key));
    return SetByForm(t, obj, field, it == form_.values.end() ? nullptr : &it->second, options);
  }

 private:
  const MultipartForm& form_;
};

// Splits a tag such as "age,default=18" into the key "age" and the default "18". Commas separate
// options, so a default text cannot contain one.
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
  // A tag such as ",default=3" has no name, so the field name serves. The root has no field and
  // thus no key, which leaves it unset here and sends a root record on to its fields.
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
    // Counts nested calls, references included, so a deeply nested type ends in an error instead
    // of exhausting the stack.
    if (++depth_ > codec::kMaxDepth) return {false, FormError("form: exceeded max depth")};
    auto result = MapInner(t, obj, field);
    --depth_;
    return result;
  }

 private:
  cause::Result<bool> MapInner(const Type* t, void* obj, const FieldInfo* field) {
    if (t->kind == Kind::kNullable) {
      // A reference that already holds an object is filled in place and kept whatever the outcome.
      if (t->has(obj)) return Map(t->elem, t->engage(obj), field);
      // A reference made here is kept only when something was set through it. A record type that
      // is already being filled through a new reference further out is not entered again: it
      // would take the same values and never end.
      for (const Type* open : fresh_)
        if (open == t) return {false, {}};
      // Take a record Node with a text "name" and a reference "next" to Node, and the input
      // name=a. The root's "next" is made and gets the name "a"; its own "next" has a type that is
      // still open, so it stays empty.
      fresh_.push_back(t);
      auto [set, err] = Map(t->elem, t->engage(obj), field);
      fresh_.pop_back();
      if (!set) t->reset(obj);
      return {set, err};
    }
    bool record = t->kind == Kind::kRecord;
    // A record that is not embedded is first looked up under its own name, and a text found there
    // fills it whole. An embedded one skips that and offers only its fields.
    if (!record || !(field && field->embedded())) {
      auto [set, err] = TryToSetValue(t, obj, field, source_);
      if (err) return {set, err};
      if (set) return {true, {}};
    }
    if (!record) return {false, {}};
    bool any = false;
    // Nested fields are looked up by their plain names without a prefix of the outer field, so the
    // same key can fill fields at several levels. Fields set before an error keep their values.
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
  // Only the error is passed on: a form that matches no field is a success and changes nothing by
  // itself.
  return Mapper(source).Map(resolved.type, resolved.object, nullptr).err;
}

}  // namespace

Error MapForm(const Any& target, const FormValues& values) {
  auto [resolved, err] = codec::ResolveTarget(target);
  if (err) return err;
  const Type* t = resolved.type;
  void* obj = resolved.object;
  // References at the top are made at once, as the map test needs the type behind them. engage
  // must run before t moves on, because it belongs to the type of the reference.
  while (t->kind == Kind::kNullable) {
    obj = t->engage(obj);
    t = t->elem;
  }
  if (t->kind == Kind::kMap && t->key->kind == Kind::kString) {
    if (t->elem->kind == Kind::kList) {
      // obj is untyped, so the cast is valid only for exactly this map type; any other map of
      // lists is refused, whatever its elements.
      auto* m = t == TypeOf<std::map<std::string, std::vector<std::string>>>()
                    ? static_cast<std::map<std::string, std::vector<std::string>>*>(obj)
                    : nullptr;
      if (!m) return FormError(kConvertMapStringSlice);
      // Names already in the map but not in the form stay; those in both are replaced.
      for (const auto& [k, v] : values) (*m)[k] = v;
      return {};
    }
    auto* m = t == TypeOf<std::map<std::string, std::string>>()
                  ? static_cast<std::map<std::string, std::string>*>(obj)
                  : nullptr;
    if (!m) return FormError(kConvertToMapString);
    // For "a=1&a=3" the map gets "3", whereas a single field of a record would get "1".
    for (const auto& [k, v] : values) (*m)[k] = v.empty() ? std::string() : v.back();
    return {};
  }
  return Mapper(FormSource(values)).Map(resolved.type, resolved.object, nullptr).err;
}

Error MapMultipart(const Any& target, const MultipartForm& form) {
  return MapWith(target, MultipartSource(form));
}

}  // namespace mesh::http
