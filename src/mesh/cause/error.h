// Error values: the mesh codes, the error handle that every operation returns, and its constructors.
//
// Nothing is thrown across a component boundary. A failure is an `Error`: a cheap, shared,
// immutable handle that is empty on success. The system's own errors are `Cause` values carrying a
// mesh code, the position of the statement that raised them ("file.cc:42") and a wrapped error;
// errors of the platform are plain texts wrapped by `ErrorOf`.
//
// Thread-safe: error values never change after construction and may be shared freely.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "mesh/cause/format.h"

namespace mesh::cause {

// What an error handle points to.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The error's text form.
  virtual std::string Text() const = 0;
};

// Anything that yields a code and a message.
class Codeable {
 public:
  virtual ~Codeable() = default;
  virtual std::string GetCode() const = 0;
  virtual std::string GetMessage() const = 0;
};

// The error handle. Empty means success. Copies share one immutable value.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  // A plain error of the platform with the given text (no code, no position).
  static Error Plain(std::string text);

  explicit operator bool() const { return value_ != nullptr; }
  // The text form; empty for success.
  std::string Text() const { return value_ ? value_->Text() : std::string(); }
  const ErrorValue* Value() const { return value_.get(); }
  // The value as T when it is one (or implements T), else null.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(value_.get());
  }
  // Identity: two handles of one value.
  bool Same(const Error& other) const { return value_ == other.value_; }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// A value together with the error of the operation that made it.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

// One mesh code: "E" and ten digits, and the message shown to callers and peers.
class MeshCode final : public Codeable {
 public:
  constexpr MeshCode(std::string_view code, std::string_view message) : code_(code), message_(message) {}
  std::string GetCode() const override { return std::string(code_); }
  std::string GetMessage() const override { return std::string(message_); }
  std::string_view Code() const { return code_; }
  std::string_view Message() const { return message_; }
  // A new error with this code, the caller's position and the message as its text.
  cause::Error Error(Where where = Where::current()) const;

 private:
  std::string_view code_;
  std::string_view message_;
};

extern const MeshCode Success;             // E0000000000
extern const MeshCode Validate;            // E0000000400
extern const MeshCode Unauthorized;        // E0000000403
extern const MeshCode NotFound;            // E0000000404
extern const MeshCode SystemError;         // E0000000500
extern const MeshCode ServiceUnavailable;  // E0000000503
extern const MeshCode Unknown;             // E0000000520
extern const MeshCode Compatible;          // E0000000600
extern const MeshCode Timeout;             // E0000000601
extern const MeshCode NoProvider;          // E0000000602
extern const MeshCode NetUnavailable;      // E0000000607
extern const MeshCode CryptCodecError;     // E0000000616
extern const MeshCode NoService;           // E0000000617
extern const MeshCode NetNotWeave;         // E0000000618

// The system's error value: a code, the position that raised it and the wrapped error.
class Cause final : public ErrorValue, public Codeable {
 public:
  Cause(std::string code, std::string at, Error err)
      : code_(std::move(code)), at_(std::move(at)), err_(std::move(err)) {}
  // "message:position".
  std::string Text() const override;
  std::string GetCode() const override { return code_; }
  // The wrapped error's text, or "Unknown" when nothing is wrapped.
  std::string GetMessage() const override;
  const std::string& At() const { return at_; }
  const Error& Wrapped() const { return err_; }

 private:
  const std::string code_;
  const std::string at_;
  const Error err_;
};

namespace internal {
Error NewCause(std::string_view code, const Where& where, Error wrapped);
Error NewCausef(std::string_view code, const Fmt& fmt, std::span<const Arg> args);
template <class... A>
Error Causef(std::string_view code, const Fmt& fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return NewCausef(code, fmt, {});
  } else {
    const Arg list[] = {MakeArg(args)...};
    return NewCausef(code, fmt, list);
  }
}
Error NewPlainf(const Fmt& fmt, std::span<const Arg> args);
}  // namespace internal

// A plain error (no code) with a formatted text; the value keeps the caller's position
// (PlainError::At), which its text does not show.
template <class... A>
Error Plainf(Fmt fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return internal::NewPlainf(fmt, {});
  } else {
    const Arg list[] = {MakeArg(args)...};
    return internal::NewPlainf(fmt, list);
  }
}

// The value of a plain error made by Plainf.
class PlainError final : public ErrorValue {
 public:
  PlainError(std::string text, std::string at) : text_(std::move(text)), at_(std::move(at)) {}
  std::string Text() const override { return text_; }
  // "file.cc:42" of the statement that made the error.
  const std::string& At() const { return at_; }

 private:
  const std::string text_;
  const std::string at_;
};

template <class... A>
Error Errorf(Fmt fmt, const A&... args) {
  return internal::Causef(SystemError.Code(), fmt, args...);
}
template <class... A>
Error ValidateErrorf(Fmt fmt, const A&... args) {
  return internal::Causef(Validate.Code(), fmt, args...);
}
template <class... A>
Error NotFoundErrorf(Fmt fmt, const A&... args) {
  return internal::Causef(NotFound.Code(), fmt, args...);
}
template <class... A>
Error CompatibleError(Fmt fmt, const A&... args) {
  return internal::Causef(Compatible.Code(), fmt, args...);
}
// The code of c and a formatted text.
template <class... A>
Error Errorcf(const Codeable& c, Fmt fmt, const A&... args) {
  return internal::Causef(c.GetCode(), fmt, args...);
}

// "API not implement now! " with code E0000000600.
Error NotImplementError(Where where = Where::current());
// "%s not present. " with code E0000000600: a missing codec or provider.
Error NoImplement(std::string_view name, Where where = Where::current());
// The code of c and its message as text.
Error Errorable(const Codeable& c, Where where = Where::current());
// The code of c wrapping err unchanged.
Error Errorc(const Codeable& c, Error err, Where where = Where::current());
Error ValidateError(Error err, Where where = Where::current());
Error NotFoundError(Error err, Where where = Where::current());
Error UnauthorizedError(Error err, Where where = Where::current());
Error TimeoutError(Error err, Where where = Where::current());

// Any error as a Cause: none stays none, a Cause is returned itself, any other error is wrapped
// with code E0000000500 and the caller's position. The standard way to pass on a platform error.
Error ErrorOf(Error err, Where where = Where::current());

// The innermost wrapped error of a chain of Causes (none when the innermost wraps nothing); any
// other error is returned unchanged.
Error DeError(const Error& err);

// The code of any error: E0000000000 for none, a Codeable's own code, else E0000000500.
std::string Coder(const Error& err);

// The code and message that travel on the wire for a present error.
struct CodeMessage {
  std::string code;
  std::string message;
};
CodeMessage Parse(const Error& err);

// "file:line" of the statement that called Caller. Positions are captured at the call site, so
// a function that reports its own caller's position takes a Where parameter and passes it here.
std::string Caller(Where where = Where::current());

}  // namespace mesh::cause
