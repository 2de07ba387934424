// printf-style formatting with the verbs and texts of Go's fmt package.
//
// The system's log lines and error texts are printf-style formats over typed arguments. This
// formatter renders %s %d %v %q %p %T %x %X and %%, and writes Go's texts for every misuse
// ("%!d(MISSING)", "%!s(int=5)", "%!(EXTRA ...)"), so that a wrong format never throws and never
// reads past its arguments. Values without a type of their own here join in through an ADL
// function `FormatValue(std::string&, const T&)` that writes their default text form (%v).
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace mesh::cause {

class Error;

// One argument of a format, borrowed for the duration of the call.
class Arg {
 public:
  enum class Kind : uint8_t { kNil, kBool, kInt, kUint, kFloat, kString, kBytes, kPointer, kError, kOther };

  // Writes the default text form of an object of another type.
  using Writer = void (*)(std::string& out, const void* obj);

  Kind kind = Kind::kNil;
  std::string_view type;  // Go-style type name shown in misuse texts ("int", "string", ...)
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    const void* p;
  };
  std::string_view s;          // kString, kBytes
  const Error* err = nullptr;  // kError
  Writer writer = nullptr;     // kOther

  Arg() : i(0) {}
};

namespace internal {
template <class T, class = void>
struct HasFormatValue : std::false_type {};
template <class T>
struct HasFormatValue<
    T, std::void_t<decltype(FormatValue(std::declval<std::string&>(), std::declval<const T&>()))>>
    : std::true_type {};
}  // namespace internal

// Names a type the way misuse texts show it.
template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, char>)
    return "int32";
  else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, signed char>)
    return "int8";
  else if constexpr (std::is_same_v<T, int16_t>)
    return "int16";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<T, long long> || std::is_same_v<T, long>)
    return "int64";
  else if constexpr (std::is_same_v<T, uint8_t>)
    return "uint8";
  else if constexpr (std::is_same_v<T, uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "uint32";
  else if constexpr (std::is_same_v<T, unsigned long long> || std::is_same_v<T, unsigned long>)
    return "uint64";
  else if constexpr (std::is_same_v<T, float>)
    return "float32";
  else if constexpr (std::is_same_v<T, double>)
    return "float64";
  else
    return "value";
}

// Makes the argument of one value. Texts are borrowed, never copied.
template <class T>
Arg MakeArg(const T& v) {
  Arg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = Arg::Kind::kNil;
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::kBool, a.type = "bool", a.b = v;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Kind::kInt, a.type = std::is_same_v<D, int> ? "int" : TypeName<D>(), a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Kind::kUint, a.type = std::is_same_v<D, unsigned> ? "uint" : TypeName<D>(), a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::kFloat, a.type = TypeName<D>(), a.f = static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.kind = Arg::Kind::kString, a.type = "string", a.s = std::string_view(v);
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = Arg::Kind::kError, a.type = "*cause.Cause", a.err = &v;
  } else if constexpr (internal::HasFormatValue<D>::value) {
    a.kind = Arg::Kind::kOther, a.type = "value", a.p = &v;
    a.writer = [](std::string& out, const void* obj) { FormatValue(out, *static_cast<const D*>(obj)); };
  } else if constexpr (std::is_pointer_v<D>) {
    a.kind = Arg::Kind::kPointer, a.type = "pointer", a.p = static_cast<const void*>(v);
  } else {
    static_assert(sizeof(D) == 0, "no text form for this argument type: give it FormatValue");
  }
  return a;
}

// Bytes, written by %s as text and by %x/%X as hexadecimal.
struct BytesArg {
  std::string_view bytes;
};
inline Arg MakeArg(const BytesArg& v) {
  Arg a;
  a.kind = Arg::Kind::kBytes, a.type = "[]uint8", a.s = v.bytes;
  return a;
}

// Renders format over args into out. Never throws on a bad format.
void FormatTo(std::string& out, std::string_view format, std::span<const Arg> args);

// Appends the default text form (%v) of one argument.
void FormatDefault(std::string& out, const Arg& arg);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    FormatTo(out, format, {});
  } else {
    const Arg list[] = {MakeArg(args)...};
    FormatTo(out, format, list);
  }
  return out;
}

// The position of a statement in the source: the same shape as std::source_location, built from
// the compiler builtins that both g++ and clang++ offer as default arguments.
class Where {
 public:
  static constexpr Where current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return Where(file, line);
  }
  constexpr Where() = default;
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  constexpr Where(const char* file, unsigned line) : file_(file), line_(line) {}
  const char* file_ = "";
  unsigned line_ = 0;
};

// A format text together with the position of the statement that passed it. Functions that take a
// format as their first parameter take it as a Fmt, so that a default argument can capture the
// caller's position even in front of a parameter pack.
struct Fmt {
  std::string_view text;
  Where where;

  template <class S, class = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  Fmt(const S& s, Where loc = Where::current())  // NOLINT: implicit
      : text(s), where(loc) {}
};

// "name:line" of a position: the file's base name, a colon and the line.
std::string Position(const Where& where);
// The same for any position of that shape (std::source_location included).
template <class L>
requires requires(const L& l) {
  l.file_name();
  l.line();
}
std::string Position(const L& where) {
  return Position(Where::current(where.file_name(), static_cast<unsigned>(where.line())));
}

// Go's strconv.Quote of a text.
std::string Quote(std::string_view s);

// Go's shortest float text ('g' with the shortest precision, as %v prints a float64).
std::string FloatText(double f, bool single = false);

// The shortest decimal digits that read back to a finite float (to a float32 when single):
// the value is 0.d1d2d3... times 10 to the power exp + 1, that is d1.d2d3... e exp.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exp = 0;
};
Decimal ShortestDecimal(double f, bool single = false);
// Appends d in exponent form (d1.d2d3e+XX, at least two exponent digits) or in fixed notation.
void AppendDecimal(std::string& out, const Decimal& d, bool exponent_form);

}  // namespace mesh::cause
