// The call envelope codec.
#include "mesh/codec/proto4/protobuf4.h"

#include <climits>

#include "proto4/protobuf4.pb.h"

namespace mesh::codec::proto4 {
namespace {

namespace pb = com::qo::mesh::client::codec::proto;
using macro::Any;
using macro::Kind;
using macro::Type;

// Turns call parameters and returns into InBound and OutBound messages and back, and hands single
// generated messages to their own reader and writer. Encode and Decode choose by type: a message
// or a reference to one first, then parameters, then returns; other types give CryptCodecError.
// Reading an envelope needs prototypes set beforehand, because the bytes do not name the message
// types. Fresh builds an empty message from a prototype, Parse fills it, and the resulting list
// replaces the prototypes.
const cause::Error& ParseError() {
  static const cause::Error* err =
      new cause::Error(cause::Error::Plain("proto: cannot parse invalid wire-format data"));
  return *err;
}
const cause::Error& MarshalError() {
  static const cause::Error* err = new cause::Error(cause::Error::Plain("proto: Marshal failed"));
  return *err;
}

// The message a value holds (by value, or behind a present reference), or null.
const Type* MessageOf(const Any& v, const void*& obj) {
  // obj is set even when the result is null, so use it only with a type. An absent reference is
  // not unwrapped: its kind stays kNullable and the result is null. The pointer leads into v,
  // which must stay alive.
  const Type* t = v.type();
  obj = v.Ptr();
  if (!t || !obj) return nullptr;
  if (t->kind == Kind::kNullable && t->pointer && t->has(obj)) {
    obj = t->deref(obj);
    t = t->elem;
  }
  return t->kind == Kind::kMessage ? t : nullptr;
}

// A value's envelope interface (by value, or behind a present reference).
template <class E>
E* EnvelopeOf(const Any& v, E* (*Type::*get)(void*)) {
  const Type* t = v.type();
  void* obj = v.MutablePtr();
  if (!t || !obj) return nullptr;
  if (t->kind == Kind::kNullable && t->pointer && t->has(obj)) {
    // Reached only for a present reference, so looking for an envelope does not create a value
    // behind an absent one.
    obj = t->engage(obj);
    t = t->elem;
  }
  // get selects a function pointer stored in the Type; it is null for types without that envelope
  // interface.
  return t->*get ? (t->*get)(obj) : nullptr;
}

bool Parse(const Type* t, void* obj, std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return false;
  return t->message_read(obj, bytes);
}

bool Parse(google::protobuf::Message& m, std::string_view bytes) {
  // ParseFromArray takes an int length, so a size above INT_MAX would be changed by the cast. The
  // other overload keeps the same limit.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return false;
  return m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// A fresh message of the type a prototype refers to, held as that reference type; none when the
// prototype is not a reference to a message.
bool Fresh(const Any& prototype, Any& fresh, void*& message, const Type*& message_type) {
  // The three outputs are set only when the result is true; callers skip the prototype otherwise.
  const Type* t = prototype.type();
  if (!t || t->kind != Kind::kNullable || !t->pointer || t->elem->kind != Kind::kMessage) return false;
  fresh = Any::Zero(t);
  // engage makes the new reference refer to a message. The pointer leads to what fresh holds, so
  // parsing through it fills fresh and leaves the prototype alone.
  message = t->engage(fresh.MutablePtr());
  message_type = t->elem;
  return true;
}

cause::Result<BufferPtr> Serialize(const google::protobuf::Message& m) {
  std::string out;
  if (!m.SerializeToString(&out)) return {nullptr, cause::ErrorOf(MarshalError())};
  return {std::make_shared<Buffer>(std::move(out)), {}};
}

}  // namespace

std::shared_ptr<macro::Att> Protobuf4::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "protobuf4";
  return att;
}

cause::Result<BufferPtr> Protobuf4::EncodeParameters(const macro::ContextPtr& ctx,
                                                     macro::Parameters& parameters) {
  pb::InBound in;
  std::vector<Any> args = parameters.GetArguments(ctx);
  for (size_t i = 0; i < args.size(); ++i) {
    const void* obj;
    const Type* t = MessageOf(args[i], obj);
    // A skipped argument leaves a gap and does not shift the others: message, text, message are
    // stored under keys 0 and 2.
    if (!t) continue;
    std::string bytes;
    if (!t->message_write(obj, &bytes)) return {nullptr, MarshalError()};
    (*in.mutable_arguments())[static_cast<int32_t>(i)] = std::move(bytes);
  }
  // Absent and empty attachments look the same in the envelope, since neither adds an entry.
  if (auto attachments = parameters.GetAttachments(ctx)) {
    in.mutable_attachments()->insert(attachments->begin(), attachments->end());
  }
  return Serialize(in);
}

cause::Result<BufferPtr> Protobuf4::EncodeReturns(const macro::ContextPtr& ctx, macro::Returns& returns) {
  pb::OutBound out;
  out.set_code(returns.GetCode());
  out.set_message(returns.GetMessage());
  std::vector<Any> content = returns.GetContent(ctx);
  // The envelope has room for one content, so just the first value is written, straight into the
  // field. If it is not a message, the content stays empty.
  if (!content.empty()) {
    const void* obj;
    if (const Type* t = MessageOf(content[0], obj)) {
      if (!t->message_write(obj, out.mutable_content())) return {nullptr, MarshalError()};
    }
  }
  // The cause is created only when there is one, because DecodeReturns tells success from failure
  // of the call by has_cause.
  if (std::shared_ptr<macro::Cause> c = returns.GetCause(ctx)) {
    pb::Cause* m = out.mutable_cause();
    m->set_name(c->Name);
    m->set_pos(c->Pos);
    m->set_text(c->Text);
    m->set_buff(c->Buff);
  }
  return Serialize(out);
}

cause::Error Protobuf4::DecodeParameters(const macro::ContextPtr& ctx, const Buffer& buffer,
                                         macro::Parameters& parameters) {
  pb::InBound in;
  if (!Parse(in, buffer.Unread())) return cause::ErrorOf(ParseError());
  std::shared_ptr<std::map<std::string, std::string>> attachments;
  if (!in.attachments().empty()) {
    attachments = std::make_shared<std::map<std::string, std::string>>(in.attachments().begin(),
                                                                       in.attachments().end());
  }
  // With no entries in the envelope a null map is set, which clears attachments left from before.
  parameters.SetAttachments(ctx, attachments);
  std::vector<Any> prototypes = parameters.GetArguments(ctx);
  std::vector<Any> list;
  for (size_t i = 0; i < prototypes.size(); ++i) {
    Any fresh;
    void* msg;
    const Type* mt;
    if (!Fresh(prototypes[i], fresh, msg, mt)) continue;
    // The key is the prototype's position, the same numbering EncodeParameters uses. Entries
    // beyond the last prototype are not looked at.
    auto it = in.arguments().find(static_cast<int32_t>(i));
    // A missing argument is parsed from no bytes, so it becomes an empty message and not a null
    // reference.
    std::string_view bytes = it == in.arguments().end() ? std::string_view() : std::string_view(it->second);
    if (!Parse(mt, msg, bytes)) return ParseError();
    list.push_back(std::move(fresh));
  }
  // Set after all arguments have parsed; a failure on the way leaves the prototypes in place.
  parameters.SetArguments(ctx, list);
  return {};
}

cause::Error Protobuf4::DecodeReturns(const macro::ContextPtr& ctx, const Buffer& buffer,
                                      macro::Returns& returns) {
  pb::OutBound out;
  if (!Parse(out, buffer.Unread())) return ParseError();
  std::vector<Any> prototypes = returns.GetContent(ctx);
  if (!prototypes.empty()) {
    std::vector<Any> list;
    // Message prototypes are all parsed from the same single content. With no prototypes the
    // content is ignored, but code, message and cause are still taken over.
    for (const Any& p : prototypes) {
      Any fresh;
      void* msg;
      const Type* mt;
      if (!Fresh(p, fresh, msg, mt)) continue;
      if (!Parse(mt, msg, out.content())) return ParseError();
      list.push_back(std::move(fresh));
    }
    returns.SetContent(ctx, list);
  }
  // Placed after the content so that a parse failure leaves the old code and message.
  returns.SetCode(out.code());
  returns.SetMessage(out.message());
  if (out.has_cause()) {
    auto c = std::make_shared<macro::Cause>();
    c->Name = out.cause().name();
    c->Pos = out.cause().pos();
    c->Text = out.cause().text();
    // An empty text and an unset one read alike here, so Buff keeps its initial state for both.
    if (!out.cause().buff().empty()) c->Buff = out.cause().buff();
    returns.SetCause(ctx, c);
  }
  return {};
}

cause::Result<BufferPtr> Protobuf4::Encode(const Any& value) const {
  if (IsAbsent(value)) return {nullptr, {}};
  return codec::Encode(value, [](const Any& v) -> cause::Result<BufferPtr> {
    const void* obj;
    if (const Type* t = MessageOf(v, obj)) {
      std::string out;
      if (!t->message_write(obj, &out)) return {nullptr, cause::ErrorOf(MarshalError())};
      return {std::make_shared<Buffer>(std::move(out)), {}};
    }
    // Without a call at hand, the envelope methods get a null context.
    if (auto* p = EnvelopeOf<macro::Parameters>(v, &Type::parameters)) return EncodeParameters(nullptr, *p);
    if (auto* r = EnvelopeOf<macro::Returns>(v, &Type::returns)) return EncodeReturns(nullptr, *r);
    return {nullptr, cause::Errorable(cause::CryptCodecError)};
  });
}

cause::Result<Any> Protobuf4::Decode(const BufferPtr& buffer, const Any& target) const {
  return codec::Decode(buffer, target, [&buffer](std::string_view bytes, const Any& t) -> cause::Result<Any> {
    const Type* type = t.type();
    if (type && type->kind == Kind::kMessage) {
      // A writable target with a value is filled in place; otherwise a new value is made. The
      // caller therefore has to use the returned Any, not the one passed in.
      Any result = t.HasValue() && !t.ReadOnly() ? t : Any::Zero(type);
      if (!Parse(type, result.MutablePtr(), bytes)) return {result, cause::ErrorOf(ParseError())};
      return {result, {}};
    }
    if (type && type->kind == Kind::kNullable && type->pointer && type->elem->kind == Kind::kMessage) {
      Any result = t.HasValue() && !t.ReadOnly() ? t : Any::Zero(type);
      // An absent reference gets a message to parse into here.
      void* msg = type->engage(result.MutablePtr());
      if (!Parse(type->elem, msg, bytes)) return {result, cause::ErrorOf(ParseError())};
      return {result, {}};
    }
    if (auto* p = EnvelopeOf<macro::Parameters>(t, &Type::parameters)) {
      // DecodeParameters takes the unread part from the buffer itself, so it gets *buffer and not
      // bytes. On failure an empty Any is returned, whereas the message branches return the value
      // they were filling.
      if (cause::Error err = DecodeParameters(nullptr, *buffer, *p)) return {Any(), err};
      return {t, {}};
    }
    if (auto* r = EnvelopeOf<macro::Returns>(t, &Type::returns)) {
      if (cause::Error err = DecodeReturns(nullptr, *buffer, *r)) return {Any(), err};
      return {t, {}};
    }
    return {Any(), cause::Errorable(cause::CryptCodecError)};
  });
}

cause::Result<Any> Protobuf4::DecodeString(std::string_view text, const Any& target) const {
  return codec::DecodeString(text, target, *this);
}

cause::Result<std::string> Protobuf4::EncodeString(const Any& value) const {
  return codec::EncodeString(value, *this);
}

}  // namespace mesh::codec::proto4
