// Error values: the mesh codes, the error handle and its constructors.
#include "mesh/cause/error.h"

namespace mesh::cause {
namespace {

// Builds error values and reads them back. Constructors that attach a code funnel through
// NewCause, which turns the call site into "file:line" and wraps an inner error, so repeated
// wrapping forms a chain of Causes. Texts without a code become TextError, or PlainError when the
// position is kept. In the other direction, DeError peels the Causes off, while Coder and Parse
// reduce an error to what it reports.
class TextError final : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  const std::string text_;
};

}  // namespace

// The constexpr constructor over literals makes these codes constant-initialized, so static
// initializers elsewhere can already use them.
const MeshCode Success("E0000000000", "请求成功");
const MeshCode Validate("E0000000400", "请求非法");
const MeshCode Unauthorized("E0000000403", "请求资源未被授权");
const MeshCode NotFound("E0000000404", "请求资源不存在");
const MeshCode SystemError("E0000000500", "系统异常");
const MeshCode ServiceUnavailable("E0000000503", "循环请求服务不可达");
const MeshCode Unknown("E0000000520", "未知异常");
const MeshCode Compatible("E0000000600", "系统不兼容");
const MeshCode Timeout("E0000000601", "请求超时");
const MeshCode NoProvider("E0000000602", "无服务实例");
const MeshCode NetUnavailable("E0000000607", "网络不通");
const MeshCode CryptCodecError("E0000000616", "报文编解码异常");
const MeshCode NoService("E0000000617", "下游版本不匹配服务不存在");
const MeshCode NetNotWeave("E0000000618", "节点或机构未组网");

Error Error::Plain(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

// Inside MeshCode the name Error means this method, so the type is written cause::Error.
Error MeshCode::Error(Where where) const {
  return internal::NewCause(code_, where, cause::Error::Plain(std::string(message_)));
}

std::string Cause::GetMessage() const { return err_ ? err_.Text() : std::string("Unknown"); }

// Positions pile up from the inside out: "boom" raised at a.cc:3 and wrapped at b.cc:9 reads
// "boom:a.cc:3:b.cc:9".
std::string Cause::Text() const {
  std::string out = GetMessage();
  out += ':';
  out += at_;
  return out;
}

namespace internal {

Error NewCause(std::string_view code, const Where& where, Error wrapped) {
  return Error(std::make_shared<Cause>(std::string(code), Position(where), std::move(wrapped)));
}

Error NewCausef(std::string_view code, const Fmt& fmt, std::span<const Arg> args) {
  std::string text;
  FormatTo(text, fmt.text, args);
  return NewCause(code, fmt.where, Error::Plain(std::move(text)));
}

Error NewPlainf(const Fmt& fmt, std::span<const Arg> args) {
  std::string text;
  FormatTo(text, fmt.text, args);
  return Error(std::make_shared<PlainError>(std::move(text), Position(fmt.where)));
}

}  // namespace internal

Error NotImplementError(Where where) {
  return internal::NewCause(Compatible.Code(), where, Error::Plain("API not implement now! "));
}

Error NoImplement(std::string_view name, Where where) {
  return internal::NewCause(Compatible.Code(), where, Error::Plain(Sprintf("%s not present. ", name)));
}

Error Errorable(const Codeable& c, Where where) {
  return internal::NewCause(c.GetCode(), where, Error::Plain(c.GetMessage()));
}

Error Errorc(const Codeable& c, Error err, Where where) {
  return internal::NewCause(c.GetCode(), where, std::move(err));
}

Error ValidateError(Error err, Where where) {
  return internal::NewCause(Validate.Code(), where, std::move(err));
}
Error NotFoundError(Error err, Where where) {
  return internal::NewCause(NotFound.Code(), where, std::move(err));
}
Error UnauthorizedError(Error err, Where where) {
  return internal::NewCause(Unauthorized.Code(), where, std::move(err));
}
Error TimeoutError(Error err, Where where) {
  return internal::NewCause(Timeout.Code(), where, std::move(err));
}

Error ErrorOf(Error err, Where where) {
  // Wrapping an empty error would turn success into a failure.
  if (!err || err.As<Cause>() != nullptr) return err;
  return internal::NewCause(SystemError.Code(), where, std::move(err));
}

Error DeError(const Error& err) {
  Error e = err;
  while (const Cause* c = e.As<Cause>()) {
    // Copied out first, because assigning to e may release the Cause that c points into.
    Error inner = c->Wrapped();
    e = std::move(inner);
  }
  return e;
}

// The outermost code wins: a Timeout cause around a Validate cause gives E0000000601.
std::string Coder(const Error& err) {
  if (!err) return Success.GetCode();
  if (const Codeable* c = err.As<Codeable>()) return c->GetCode();
  return SystemError.GetCode();
}

// A Cause answers with its wrapped text, so its own position stays out of the message while those
// of inner Causes remain. The error must be present: an empty one comes out as E0000000500 with an
// empty message.
CodeMessage Parse(const Error& err) {
  if (const Codeable* c = err.As<Codeable>()) return {c->GetCode(), c->GetMessage()};
  Error inner = DeError(err);
  if (const Codeable* c = inner.As<Codeable>()) return {c->GetCode(), c->GetMessage()};
  return {SystemError.GetCode(), inner.Text()};
}

std::string Caller(Where where) { return Position(where); }

}  // namespace mesh::cause
