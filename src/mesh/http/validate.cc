// Validation of bound values: the rules engine and the validator over it.
#include "mesh/http/validate.h"

#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>

#include "mesh/cause/strings.h"
#include "mesh/codec/codec.h"
#include "mesh/http/form.h"
#include "mesh/types/time.h"

namespace mesh::http {

using macro::FieldInfo;
using macro::Kind;
using macro::Type;

namespace {

// One part of a binding tag: "min=3" gives the name "min" and the param "3"; a part without "="
// has an empty param.
struct Rule {
  std::string name;
  std::string param;
};

bool IsDurationType(const Type* t) {
  return t == macro::TypeOf<std::chrono::nanoseconds>() || t == macro::TypeOf<types::Duration>();
}

// Relies on the order of Kind: the integer and floating kinds must stay together from kInt8 to
// kFloat64, with no other kind between them.
bool IsNumber(Kind k) { return k >= Kind::kInt8 && k <= Kind::kFloat64; }

// The kind of t decides the cast, so v must point to a value of that very kind, already unwrapped.
// The 0 of the default case is no measurement: callers test the kind first. One signed floating
// type for all kinds lets -1 compare as less than any uint64 value, where an integer comparison
// could wrap.
long double NumberOf(const Type* t, const void* v) {
  switch (t->kind) {
    case Kind::kInt8:
      return *static_cast<const int8_t*>(v);
    case Kind::kInt16:
      return *static_cast<const int16_t*>(v);
    case Kind::kInt32:
      return *static_cast<const int32_t*>(v);
    case Kind::kInt64:
      return static_cast<long double>(*static_cast<const int64_t*>(v));
    case Kind::kUint8:
      return *static_cast<const uint8_t*>(v);
    case Kind::kUint16:
      return *static_cast<const uint16_t*>(v);
    case Kind::kUint32:
      return *static_cast<const uint32_t*>(v);
    case Kind::kUint64:
      return static_cast<long double>(*static_cast<const uint64_t*>(v));
    case Kind::kFloat32:
      return *static_cast<const float*>(v);
    case Kind::kFloat64:
      return *static_cast<const double*>(v);
    default:
      return 0;
  }
}

// The characters of a UTF-8 text (bytes that do not start a sequence are not counted).
size_t Characters(std::string_view s) {
  // Continuation bytes have the top bits 10 and are skipped: "né" is the three bytes 6E C3 A9 and
  // counts 2, so it fails min=3.
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Wrappers (a Duration record) stand for their member.
void Unwrap(const Type*& t, const void*& v) {
  // Type and pointer must move together, since v is read by the kind of t. The loop also handles a
  // wrapper around a wrapper.
  while (t->kind == Kind::kWrapper) {
    v = t->deref(v);
    t = t->elem;
  }
}

bool IsZeroValue(const Type* t, const void* v) {
  // Asked before the kind is looked at, because a Time has its own test for zero.
  if (t == macro::TypeOf<types::Time>()) return static_cast<const types::Time*>(v)->IsZero();
  Unwrap(t, v);
  switch (t->kind) {
    case Kind::kNullable:
      // A reference is zero only when it refers to nothing: one that refers to 0 or "" passes
      // required, and omitempty does not skip it.
      return !t->has(v);
    case Kind::kAny:
      return !static_cast<const macro::Any*>(v)->HasValue();
    case Kind::kBytes:
      return static_cast<const macro::Bytes*>(v)->empty();
    case Kind::kList:
    case Kind::kMap:
      return t->size(v) == 0;
    case Kind::kRecord:
    case Kind::kByteArray:
      // A record or a byte array held directly never counts as zero, so required cannot fail on it
      // and omitempty does not skip its later rules.
      return false;
    default:
      return macro::IsZeroScalar(t, v);
  }
}

// The quantity that min, max and len compare: a number's value, else a length; false when the
// type has none.
bool Measure(const Type* t, const void* v, long double& out) {
  Unwrap(t, v);
  if (IsNumber(t->kind)) return out = NumberOf(t, v), true;
  switch (t->kind) {
    case Kind::kString:
      return out = static_cast<long double>(Characters(*static_cast<const std::string*>(v))), true;
    case Kind::kBytes:
      return out = static_cast<long double>(static_cast<const macro::Bytes*>(v)->size()), true;
    case Kind::kByteArray:
      return out = static_cast<long double>(t->length), true;
    case Kind::kList:
    case Kind::kMap:
      return out = static_cast<long double>(t->size(v)), true;
    default:
      return false;
  }
}

bool ParseNumber(std::string_view text, long double& out) {
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  // The whole text must be a number: "10x" and an empty param are refused, as is a leading blank
  // or "+", which from_chars does not take.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
  out = d;
  // Integers beyond a double's exact range are read exactly.
  int64_t i = 0;
  // A double would turn 9007199254740993 into 9007199254740992, so the text is parsed again as an
  // integer. The signed pass covers negative numbers; the unsigned one covers values above the
  // int64 range, such as 18446744073709551615. A text like "1.5" is not used up by either pass and
  // keeps its double.
  auto ri = std::from_chars(text.data(), text.data() + text.size(), i);
  if (ri.ec == std::errc() && ri.ptr == text.data() + text.size()) out = static_cast<long double>(i);
  uint64_t u = 0;
  auto ru = std::from_chars(text.data(), text.data() + text.size(), u);
  if (ru.ec == std::errc() && ru.ptr == text.data() + text.size()) out = static_cast<long double>(u);
  return true;
}

// The parameter of min, max or len for a value of type t.
bool ParamOf(const Type* t, std::string_view param, long double& out) {
  // Must see the type before it is unwrapped, as a Duration would otherwise look like its plain
  // member. For a duration "1s" becomes 1000000000, the nanoseconds that Measure gives for the
  // value.
  if (IsDurationType(t)) {
    auto [ns, err] = ParseDuration(param);
    if (err) return false;
    out = static_cast<long double>(ns);
    return true;
  }
  return ParseNumber(param, out);
}

// The items of oneof: blank-separated, a single-quoted item may hold blanks.
std::vector<std::string> OneOfItems(std::string_view param) {
  std::vector<std::string> items;
  size_t i = 0;
  while (i < param.size()) {
    while (i < param.size() && param[i] == ' ') ++i;
    // Trailing blanks end here, without adding an empty item.
    if (i >= param.size()) break;
    if (param[i] == '\'') {
      size_t close = param.find('\'', i + 1);
      // A quote that is never closed takes the rest of the param. "red 'light blue'" gives the two
      // items "red" and "light blue".
      if (close == std::string_view::npos) close = param.size();
      items.emplace_back(param.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      size_t end = param.find(' ', i);
      if (end == std::string_view::npos) end = param.size();
      items.emplace_back(param.substr(i, end - i));
      i = end;
    }
  }
  return items;
}

bool IsAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Bytes from 0x80 up are let through, so a local part in UTF-8 is accepted without its encoding
  // being checked.
  return std::string_view("!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

// A domain of at least two dot-separated labels of letters, digits and inner hyphens.
bool IsDomain(std::string_view d) {
  if (d.empty() || d.size() > 253) return false;
  size_t labels = 0;
  for (std::string_view label : cause::Split(d, '.')) {
    // Empty labels are refused here, which rules out "a..b" and a domain that begins or ends with
    // a dot.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                static_cast<unsigned char>(c) >= 0x80;
      if (!ok) return false;
    }
    ++labels;
  }
  // A single label such as "localhost" is no domain here, so "me@localhost" fails the email rule.
  return labels >= 2;
}

bool IsEmail(std::string_view s) {
  // The last "@" splits the address. An earlier one falls into the local part, where IsAtext
  // refuses it.
  size_t at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || s.size() > 254) return false;
  std::string_view local = s.substr(0, at);
  if (local.size() > 64 || local.front() == '.' || local.back() == '.') return false;
  for (size_t i = 0; i < local.size(); ++i) {
    if (local[i] == '.') {
      // Reading local[i + 1] stays in range because a local part ending in a dot was refused
      // above.
      if (local[i + 1] == '.') return false;
    } else if (!IsAtext(local[i])) {
      return false;
    }
  }
  return IsDomain(s.substr(at + 1));
}

bool IsUrl(std::string_view s) {
  // The fragment is cut before parsing, so its content does not matter; "#top" leaves nothing and
  // is refused.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  if (s.empty()) return false;
  auto parsed = ::boost::urls::parse_uri(s);
  if (!parsed) return false;
  const auto& u = *parsed;
  if (u.scheme().empty()) return false;
  if (u.has_authority()) return !u.encoded_host().empty();
  // An opaque URL such as "mailto:a@b.c".
  return !u.encoded_path().empty() && u.encoded_path().front() != '/';
}

}  // namespace

// What the engine checks of one record type.
struct ValidationEngine::Plan {
  // The field pointer refers into the fields of the type itself, so a type must outlive its plan.
  // The rules stay in the order of the tag, which decides what omitempty skips and what dive
  // passes on.
  struct FieldRules {
    const FieldInfo* field;
    std::vector<Rule> rules;  // "dive" among them
    bool nested = false;      // a record (or a reference to one) whose own rules apply
  };
  std::string name;  // the type name without its package
  std::vector<FieldRules> fields;
  // While this is set, no value of the type is checked: Struct returns it, and Sub adds its text
  // to the failures collected so far.
  cause::Error broken;  // a rule that is not known, named with its field
};

namespace {

// The walk over one value: collects failures as text lines.
class Checker {
 public:
  // Holds both arguments by reference, so they must outlive the walk. Failures are appended to
  // out, which stays empty for a valid value.
  explicit Checker(const ValidationEngine& engine, std::string& out) : engine_(engine), out_(out) {}

  void Record(const ValidationEngine::Plan& plan, const void* v, const std::string& ns) {
    if (++depth_ > codec::kMaxDepth) return Fail(ns, plan.name, "depth");
    for (const auto& fr : plan.fields) {
      const std::string path = ns + "." + std::string(fr.field->name);
      const void* fv = fr.field->Get(v);
      if (!fr.rules.empty()) {
        // A field that failed one of its rules is not entered, so the failures of a nested record
        // show up only once the field's own rules hold.
        if (!Apply(fr.rules, 0, fr.field->type(), fv, path, std::string(fr.field->name))) continue;
      }
      if (fr.nested) Nested(fr.field->type(), fv, path);
    }
    --depth_;
  }

 private:
  void Fail(const std::string& ns, const std::string& field, std::string_view rule) {
    if (!out_.empty()) out_ += '\n';
    out_ +=
        cause::Sprintf("Key: '%s' Error:Field validation for '%s' failed on the '%s' tag", ns, field, rule);
  }

  // A record held directly or through references: its own rules.
  void Nested(const Type* t, const void* v, const std::string& ns) {
    while (t->kind == Kind::kNullable) {
      // A null reference has no record to check and passes; the required rule is what demands one.
      if (!t->has(v)) return;
      v = t->deref(v);
      t = t->elem;
    }
    if (t->kind != Kind::kRecord) return;
    Sub(t, v, ns);
  }

  // Gets the plan of the nested type from the engine, building it on first use. A broken plan
  // becomes one line of the output, and the walk over the other fields goes on.
  void Sub(const Type* t, const void* v, const std::string& ns) {
    const ValidationEngine::Plan& plan = engine_.PlanOf(t);
    if (plan.broken) {
      if (!out_.empty()) out_ += '\n';
      out_ += plan.broken.Text();
      return;
    }
    Record(plan, v, ns);
  }

  // Checks rules[i...] on the value; false when a rule failed (one failure per value).
  bool Apply(const std::vector<Rule>& rules, size_t i, const Type* t, const void* v, const std::string& ns,
             const std::string& field) {
    for (; i < rules.size(); ++i) {
      const Rule& r = rules[i];
      if (r.name == "omitempty") {
        // Returning true skips the rules after omitempty, not those before it: "omitempty,min=3"
        // accepts "", while "min=3,omitempty" refuses it.
        if (IsZeroValue(t, v)) return true;
        continue;
      }
      if (r.name == "required") {
        if (IsZeroValue(t, v)) return Fail(ns, field, r.name), false;
        continue;
      }
      // Every other rule looks at what a reference refers to.
      while (t->kind == Kind::kNullable) {
        // A null reference fails under the name of the rule that met it, so an optional reference
        // needs omitempty ahead of its other rules. The references followed here stay followed: in
        // "min=1,required" the required rule looks at the number, not at the reference.
        if (!t->has(v)) return Fail(ns, field, r.name), false;
        v = t->deref(v);
        t = t->elem;
      }
      // The rules after dive belong to the elements, so this loop ends here. In "min=1,dive,email"
      // min counts the elements and email is checked on each one. Failures of elements are
      // recorded but do not make this call false.
      if (r.name == "dive") {
        Dive(rules, i + 1, t, v, ns, field);
        return true;
      }
      if (!Check(r, t, v, ns, field)) return false;
    }
    return true;
  }

  void Dive(const std::vector<Rule>& rules, size_t from, const Type* t, const void* v, const std::string& ns,
            const std::string& field) {
    // Checks one element by the rules after dive, then by its own rules when it is a record. A
    // failing element does not stop the others, and the index goes into both the path and the
    // field name, as in "User.Emails[1]" and "Emails[1]". A second dive among the rules reaches
    // lists within lists.
    auto each = [&](const Type* et, const void* ev, const std::string& at) {
      if (Apply(rules, from, et, ev, ns + at, field + at)) Nested(et, ev, ns + at);
    };
    if (t->kind == Kind::kList) {
      for (size_t k = 0, n = t->size(v); k < n; ++k)
        each(t->elem, t->at(v, k), "[" + std::to_string(k) + "]");
    } else if (t->kind == Kind::kMap) {
      struct Ctx {
        const Type* t;
        std::vector<std::pair<std::string, const void*>> items;
      } ctx{t, {}};
      // The callback captures nothing, so the type and the collected items reach it through the
      // void pointer. Values are kept as pointers into the map, which must not change until the
      // loop below is done.
      t->visit(v, &ctx, [](void* c, const void* k, const void* val) {
        auto* x = static_cast<Ctx*>(c);
        std::string key;
        if (x->t->key->kind == Kind::kString) {
          key = *static_cast<const std::string*>(k);
        } else {
          long double n = 0;
          if (Measure(x->t->key, k, n))
            key = n >= 0 ? std::to_string(static_cast<unsigned long long>(n))
                         : std::to_string(static_cast<long long>(n));
        }
        x->items.emplace_back(std::move(key), val);
      });
      for (const auto& [key, val] : ctx.items) each(t->elem, val, "[" + key + "]");
    } else {
      // Only lists and maps can be entered; dive on any other type is reported as a failure of the
      // field.
      Fail(ns, field, "dive");
    }
  }

  bool Check(const Rule& r, const Type* t, const void* v, const std::string& ns, const std::string& field) {
    auto fail = [&] { return Fail(ns, field, r.name), false; };
    auto broken = [&] {
      // A rule that does not fit the type, or a param that cannot be read, gets a line of its own
      // wording, so that a mistake in a tag can be told from a bad value.
      if (!out_.empty()) out_ += '\n';
      out_ += cause::Sprintf("Bad parameter %s of '%s' on field '%s' of type %s", cause::Quote(r.param),
                             r.name, field, t->name);
      return false;
    };
    if (r.name == "min" || r.name == "max" || r.name == "len") {
      long double have = 0, want = 0;
      // Both calls get t as it is, not unwrapped: Measure unwraps its own copy, and ParamOf needs
      // the Duration type to read "1s" as a duration.
      if (!Measure(t, v, have) || !ParamOf(t, r.param, want)) return broken();
      bool ok = r.name == "min" ? have >= want : r.name == "max" ? have <= want : have == want;
      return ok ? true : fail();
    }
    const Type* u = t;
    const void* uv = v;
    Unwrap(u, uv);
    if (r.name == "oneof") {
      std::vector<std::string> items = OneOfItems(r.param);
      if (u->kind == Kind::kString) {
        const auto& s = *static_cast<const std::string*>(uv);
        for (const std::string& item : items)
          if (item == s) return true;
        return fail();
      }
      // Leans on the order of Kind, with the integer kinds running from kInt8 to kUint64. Floating
      // values are left out and end in the bad-parameter line below.
      if (u->kind >= Kind::kInt8 && u->kind <= Kind::kUint64) {
        const long double have = NumberOf(u, uv);
        for (const std::string& item : items) {
          long double want = 0;
          // Items are parsed as they are reached, so a bad one shows only when no earlier item
          // matched: with "1 2 x" the value 2 passes and 3 gives the bad-parameter line.
          if (!ParseNumber(item, want)) return broken();
          if (want == have) return true;
        }
        return fail();
      }
      return broken();
    }
    if (r.name == "email" || r.name == "url") {
      if (u->kind != Kind::kString) return broken();
      const auto& s = *static_cast<const std::string*>(uv);
      bool ok = r.name == "email" ? IsEmail(s) : IsUrl(s);
      return ok ? true : fail();
    }
    return broken();  // not reached: plans hold known rules only
  }

  const ValidationEngine& engine_;
  std::string& out_;
  int depth_ = 0;
};

bool Known(std::string_view name) {
  static constexpr std::string_view kRules[] = {"required", "omitempty", "min", "max", "len",
                                                "oneof",    "email",     "url", "dive"};
  for (std::string_view k : kRules)
    if (k == name) return true;
  return false;
}

// Whether values of t hold a record, directly or through references.
bool HoldsRecord(const Type* t) { return t->Origin()->kind == Kind::kRecord; }

}  // namespace

// Gives the cached plan of t or builds it from the binding tags. The lock is not held while
// building, so two threads may build the same plan at once; emplace keeps the first, and both get
// that one. Plans are held by pointer, so a returned reference stays good when the table grows.
const ValidationEngine::Plan& ValidationEngine::PlanOf(const Type* t) const {
  {
    std::lock_guard lock(mutex_);
    if (auto it = plans_.find(t); it != plans_.end()) return *it->second;
  }
  auto plan = std::make_unique<Plan>();
  std::string_view name = t->name;
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  plan->name = std::string(name);
  for (const FieldInfo& f : t->fields) {
    Plan::FieldRules fr{&f, {}, false};
    std::string_view tag;
    bool tagged = macro::TagValue(f.tag, "binding", tag);
    // A "-" leaves the field out altogether: even a record in it is not checked by its own rules.
    if (tagged && tag == "-") continue;
    if (tagged && !tag.empty()) {
      for (std::string_view part : cause::Split(tag, ',')) {
        // Only the first "=" splits, so a param may hold more of them. A comma always ends the
        // rule, so no param can contain one, not even within the quotes of oneof.
        size_t eq = part.find('=');
        Rule r{std::string(part.substr(0, eq)),
               eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1))};
        // Only the first unknown rule is kept. It becomes an error of the plan here, so Check
        // meets known names only.
        if (!Known(r.name) && !plan->broken)
          plan->broken = cause::Error::Plain(
              cause::Sprintf("Undefined validation function '%s' on field '%s'", r.name, f.name));
        fr.rules.push_back(std::move(r));
      }
    }
    // Records in fields are checked by their own rules; those in lists and maps only under dive.
    fr.nested = HoldsRecord(f.type()) && f.type() != macro::TypeOf<types::Time>();
    // Fields with nothing to check are dropped, which lets Struct return at once for a type
    // without rules.
    if (!fr.rules.empty() || fr.nested) plan->fields.push_back(std::move(fr));
  }
  std::lock_guard lock(mutex_);
  auto [it, added] = plans_.emplace(t, std::move(plan));
  return *it->second;
}

// v must point to a record of type t. Paths begin with the type name without its package, so a
// failure reads like "Key: 'User.Name' Error:Field validation for 'Name' failed on the 'required'
// tag".
cause::Error ValidationEngine::Struct(const Type* t, const void* v) const {
  const Plan& plan = PlanOf(t);
  if (plan.broken) return plan.broken;
  if (plan.fields.empty()) return {};
  std::string out;
  Checker(*this, out).Record(plan, v, plan.name);
  if (out.empty()) return {};
  return cause::Error::Plain(std::move(out));
}

// One line for each failed element under its index in the list: when only the second of three
// fails, the text begins with "[1]: ". An element with several failures adds further lines without
// an index.
std::string SliceValidationError::Text() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) out += '\n';
    out += cause::Sprintf("[%d]: %s", items_[i].index, items_[i].err.Text());
  }
  return out;
}

const ValidationEngine& defaultValidator::Engine() const {
  // The engine is built on first use; call_once lets several threads arrive here together through
  // this const method.
  std::call_once(once_, [this] { engine_ = std::make_unique<ValidationEngine>(); });
  return *engine_;
}

cause::Error defaultValidator::ValidateStruct(const Type* t, const void* v) const {
  // Having nothing to check is no failure: a null type or value, a null reference, and kinds other
  // than records and lists all pass.
  if (!t || !v) return {};
  if (t->kind == Kind::kNullable) {
    if (!t->has(v)) return {};
    return ValidateStruct(t->elem, t->deref(v));
  }
  if (t->kind == Kind::kRecord) return Engine().Struct(t, v);
  if (t->kind == Kind::kList) {
    std::vector<SliceValidationError::Item> items;
    for (size_t i = 0, n = t->size(v); i < n; ++i) {
      // Every element is checked, so the error names all that failed rather than just the first.
      // An element that is itself a list gives an error of the same form, nested in this one.
      if (cause::Error err = ValidateStruct(t->elem, t->at(v, i))) items.push_back({i, err});
    }
    if (items.empty()) return {};
    return cause::Error(std::make_shared<SliceValidationError>(std::move(items)));
  }
  return {};
}

const StructValidator& Validator() {
  // Never deleted, so the validator can still be used while static objects are destroyed at exit.
  static const defaultValidator* validator = new defaultValidator;
  return *validator;
}

cause::Error ValidateStruct(const Type* t, const void* v) { return Validator().ValidateStruct(t, v); }

cause::Error ValidateStruct(const macro::Any& value) { return ValidateStruct(value.type(), value.Ptr()); }

}  // namespace mesh::http
