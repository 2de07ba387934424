// The parameters and returns envelopes of remote operations and the method records that make
// them, as templates that mesh/proxy/declare.inc instantiates once per row of the interface tables.
//
// A parameters envelope is a record with `Attachments` (index -1, key "attachments") and then one
// field per argument in row order (index 0, 1, 2 ..., the key of the row, which is the field name
// by the key rule below). A returns envelope holds `Code` (0, "code"), `Message` (5, "message"),
// `Cause` (10, "cause") and, for an operation that yields a value, `Content` (15, "content"). No
// field is left out when empty. Both are described to the codecs by their field tables, like every
// other record; their generic operations (GetArguments, SetArguments, GetContent, SetContent) walk
// the same tables, so nothing is looked up per call.
//
// Thread-safe: an envelope belongs to one call; method records are only read once made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "mesh/macro/annotation.h"
#include "mesh/macro/any.h"
#include "mesh/macro/method.h"
#include "mesh/macro/registry.h"
#include "mesh/macro/type.h"

namespace mesh::proxy {

using macro::Any;
using AttachmentMap = std::shared_ptr<std::map<std::string, std::string>>;

// The key rule: the field name with "_" before every capital letter but the first, all letters in
// lower case ("NodeIds" gives "node_ids", "H" gives "h"). Hands the key to put one byte at a time.
template <class Put>
constexpr void PutKey(std::string_view field, Put put) {
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) put('_');
      put(static_cast<char>(c - 'A' + 'a'));
    } else {
      put(c);
    }
  }
}

// The key of a field name.
inline std::string KeyOf(std::string_view field) {
  std::string key;
  PutKey(field, [&key](char c) { key.push_back(c); });
  return key;
}

// Whether key is the key of field.
constexpr bool IsKeyOf(std::string_view field, std::string_view key) {
  size_t at = 0;
  bool same = true;
  PutKey(field, [&](char c) {
    same = same && at < key.size() && key[at] == c;
    ++at;
  });
  return same && at == key.size();
}

// The field of one argument as its row gives it; a row whose key breaks the key rule does not
// compile.
template <auto Member>
consteval macro::Field<Member> Argument(std::string_view field, std::string_view key) {
  if (!IsKeyOf(field, key)) throw "an argument's key is its field name by the key rule";
  return macro::Field<Member>(field, key);
}

namespace internal {

template <class F>
constexpr F WithIndex(F field, size_t index) {
  field.index = static_cast<int32_t>(index);
  return field;
}

template <class A, class... F, size_t... I>
constexpr auto Numbered(std::index_sequence<I...>, A attachments, F... arguments) {
  return std::tuple<A, F...>{attachments, WithIndex(arguments, I)...};
}

// The fields of a parameters envelope after Attachments, as copies in their own types; and the
// same fields set from the elements that are present and of the field's type. One walk of the
// envelope's field table serves every operation.
std::vector<Any> Arguments(const macro::Type& envelope, const void* record);
void SetArguments(const macro::Type& envelope, void* record, const std::vector<Any>& args);

// The field takes the element when it holds a value of the field's own type.
template <class T>
void Take(T& field, const Any& element) {
  if (const T* value = element.As<T>()) field = *value;
}

// A new envelope E seen as its base B (a plain function, so that every method record's factories
// share one kind of callable).
template <class B, class E>
std::shared_ptr<B> New() {
  return std::make_shared<E>();
}

// A reference to an interface (an abstract class), not to a record.
template <class T>
struct InterfaceRef : std::false_type {};
template <class E>
struct InterfaceRef<std::shared_ptr<E>> : std::is_abstract<E> {};

}  // namespace internal

// The field table of a parameters envelope: Attachments and the argument fields, numbered from 0.
template <class A, class... F>
constexpr auto Numbered(A attachments, F... arguments) {
  return internal::Numbered(std::index_sequence_for<F...>{}, attachments, arguments...);
}

// The operations of a parameters envelope Self, a record whose field table starts with
// Attachments and goes on with the argument fields.
template <class Self>
class ParametersOf : public macro::Parameters {
 public:
  // The argument fields in field order, each a copy in the field's own type (a null record
  // reference stays typed), a field of any value as the value it holds (an untyped null when
  // none); Attachments is not among them.
  std::vector<Any> GetArguments(const macro::ContextPtr& ctx) const override;
  // The envelope's own map, not a copy; null until one is set.
  AttachmentMap GetAttachments(const macro::ContextPtr& ctx) const override;
  std::shared_ptr<macro::Parameters> GetKind() const override;
  // Field i takes element i when it is there, not null and of the field's type (a field of any
  // value: of any type); otherwise the field keeps its value. Elements beyond the last field are
  // ignored.
  void SetArguments(const macro::ContextPtr& ctx, const std::vector<Any>& args) override;
  void SetAttachments(const macro::ContextPtr& ctx, AttachmentMap attachments) override;
  Any Value() override;
};

// The nothing an error-only operation yields: its returns envelope has no Content field.
struct NoContent {};

// The returns envelope of an operation whose result is R (void for an error-only operation),
// under the type name N::kTypeName (N is a tag of the operation). A result that is an interface, not a
// record, is held as an any-value: it reads back as the value held, or an untyped null; it takes only a
// present reference to the interface, and no codec fills one.
template <class N, class R>
class ReturnsOf final : public macro::Returns {
 public:
  static constexpr std::string_view kTypeName = N::kTypeName;
  static constexpr bool kValued = !std::is_void_v<R>;
  static constexpr bool kInterface = internal::InterfaceRef<std::conditional_t<kValued, R, int>>::value;
  // A result of any value: the content reads back as the value held (an untyped null when none
  // is) and takes any present value.
  static constexpr bool kUntyped = std::is_same_v<R, Any>;
  using ContentType = std::conditional_t<!kValued, NoContent, std::conditional_t<kInterface, Any, R>>;

  std::string Code;
  std::string Message;
  std::shared_ptr<macro::Cause> Cause;
  [[no_unique_address]] ContentType Content{};

  static constexpr auto kFields = [] {
    auto head = std::make_tuple(
        macro::Field<&ReturnsOf::Code>("Code", "code", 0).Comment("Result code"),
        macro::Field<&ReturnsOf::Message>("Message", "message", 5).Comment("Result message"),
        macro::Field<&ReturnsOf::Cause>("Cause", "cause", 10).Comment("Service cause stacktrace"));
    if constexpr (kValued) {
      return std::tuple_cat(head,
                            std::make_tuple(macro::Field<&ReturnsOf::Content>("Content", "content", 15)));
    } else {
      return head;
    }
  }();

  std::string GetCode() const override;
  std::string GetMessage() const override;
  std::shared_ptr<macro::Cause> GetCause(const macro::ContextPtr& ctx) const override;
  // A value operation: one element, Content in its own type, also when it is empty. An
  // error-only operation: none.
  std::vector<Any> GetContent(const macro::ContextPtr& ctx) const override;
  void SetCause(const macro::ContextPtr& ctx, std::shared_ptr<macro::Cause> cause) override;
  void SetCode(std::string code) override;
  // Content takes the first element when it is not null and of Content's type; else, and for an
  // error-only operation, nothing changes.
  void SetContent(const macro::ContextPtr& ctx, const std::vector<Any>& values) override;
  void SetMessage(std::string message) override;
  Any Value() override;
};

// An envelope as a value that the codecs write and read into: Value() seen through the envelope's
// interface, since an argument field may be named Value and hide the operation.
template <class E>
Any ValueOf(E& envelope) {
  if constexpr (std::is_base_of_v<macro::Parameters, E>) {
    return static_cast<macro::Parameters&>(envelope).Value();
  } else {
    return static_cast<macro::Returns&>(envelope).Value();
  }
}

// The method table of interface I: a new method record per operation, under the operation's name
// (defined for each interface with remote operations, see mesh/proxy/envelopes.h).
template <class I>
macro::MethodTable MakeMethods();

// The method record of one operation of interface I (TName "didor." and the interface name) whose
// envelopes are P and R; its reference annotation names the service and carries the flags.
template <class I, class P, class R>
std::shared_ptr<macro::Method> MakeMethod(std::string_view tname, std::string_view name,
                                          std::string_view service, int64_t flags);

// ---------------------------------------------------------------------------------------------
// Definitions.

template <class Self>
std::vector<Any> ParametersOf<Self>::GetArguments(const macro::ContextPtr&) const {
  return internal::Arguments(*macro::TypeOf<Self>(), static_cast<const Self*>(this));
}

template <class Self>
AttachmentMap ParametersOf<Self>::GetAttachments(const macro::ContextPtr&) const {
  return static_cast<const Self&>(*this).Attachments;
}

template <class Self>
std::shared_ptr<macro::Parameters> ParametersOf<Self>::GetKind() const {
  return std::make_shared<Self>();
}

template <class Self>
void ParametersOf<Self>::SetArguments(const macro::ContextPtr&, const std::vector<Any>& args) {
  internal::SetArguments(*macro::TypeOf<Self>(), static_cast<Self*>(this), args);
}

template <class Self>
void ParametersOf<Self>::SetAttachments(const macro::ContextPtr&, AttachmentMap attachments) {
  static_cast<Self&>(*this).Attachments = std::move(attachments);
}

template <class Self>
Any ParametersOf<Self>::Value() {
  return Any::AddressOf(static_cast<Self*>(this));
}

template <class N, class R>
std::string ReturnsOf<N, R>::GetCode() const {
  return Code;
}

template <class N, class R>
std::string ReturnsOf<N, R>::GetMessage() const {
  return Message;
}

template <class N, class R>
std::shared_ptr<macro::Cause> ReturnsOf<N, R>::GetCause(const macro::ContextPtr&) const {
  return Cause;
}

template <class N, class R>
std::vector<Any> ReturnsOf<N, R>::GetContent(const macro::ContextPtr&) const {
  if constexpr (!kValued) {
    return {};
  } else if constexpr (kInterface) {
    const R* held = Content.template As<R>();
    return {held && *held ? Any::Of(*held) : Any()};
  } else if constexpr (kUntyped) {
    return {Content};
  } else {
    return {Any::Of(Content)};
  }
}

template <class N, class R>
void ReturnsOf<N, R>::SetCause(const macro::ContextPtr&, std::shared_ptr<macro::Cause> cause) {
  Cause = std::move(cause);
}

template <class N, class R>
void ReturnsOf<N, R>::SetCode(std::string code) {
  Code = std::move(code);
}

template <class N, class R>
void ReturnsOf<N, R>::SetContent(const macro::ContextPtr&, const std::vector<Any>& values) {
  if constexpr (kValued) {
    if (values.empty()) return;
    if constexpr (kInterface) {
      const R* value = values[0].template As<R>();
      if (value && *value) Content = Any::Of(*value);
    } else if constexpr (kUntyped) {
      if (values[0].HasValue()) Content = values[0];
    } else {
      internal::Take(Content, values[0]);
    }
  }
}

template <class N, class R>
void ReturnsOf<N, R>::SetMessage(std::string message) {
  Message = std::move(message);
}

template <class N, class R>
Any ReturnsOf<N, R>::Value() {
  return Any::AddressOf(this);
}

template <class I, class P, class R>
std::shared_ptr<macro::Method> MakeMethod(std::string_view tname, std::string_view name,
                                          std::string_view service, int64_t flags) {
  auto method = std::make_shared<macro::Method>();
  method->DeclaredKind = macro::Sentinel<I>();
  method->TName = std::string(tname);
  method->Name = std::string(name);
  auto rtt = std::make_shared<macro::Rtt>();
  rtt->Name = std::string(service);
  rtt->Flags = flags;
  method->MPI = std::make_shared<macro::MPIAnnotation>(std::move(rtt));
  method->Intype = &internal::New<macro::Parameters, P>;
  method->Retype = &internal::New<macro::Returns, R>;
  method->Inbound = &internal::New<macro::Parameters, P>;
  method->Outbound = &internal::New<macro::Returns, R>;
  return method;
}

}  // namespace mesh::proxy

// Pieces of the envelope expansion (mesh/proxy/envelopes.h): the arguments of a row, each
// expanded to (Type, Field, key), walked once for the members and once for the field table.
// MESH_PROXY_END(x) pastes _END to the last token of x, once x is expanded.
#define MESH_PROXY_END(...) MESH_PROXY_END_(__VA_ARGS__)
#define MESH_PROXY_END_(...) __VA_ARGS__##_END
#define MESH_PROXY_MEMBERS(args) MESH_PROXY_END(MESH_PROXY_MEMBER_A args)
#define MESH_PROXY_MEMBER_A(T, F, k) \
  T F{};                             \
  MESH_PROXY_MEMBER_B
#define MESH_PROXY_MEMBER_B(T, F, k) \
  T F{};                             \
  MESH_PROXY_MEMBER_A
#define MESH_PROXY_MEMBER_A_END
#define MESH_PROXY_MEMBER_B_END
#define MESH_PROXY_FIELDS(args) MESH_PROXY_END(MESH_PROXY_FIELD_A args)
#define MESH_PROXY_FIELD_A(T, F, k) , ::mesh::proxy::Argument<&Self::F>(#F, #k) MESH_PROXY_FIELD_B
#define MESH_PROXY_FIELD_B(T, F, k) , ::mesh::proxy::Argument<&Self::F>(#F, #k) MESH_PROXY_FIELD_A
#define MESH_PROXY_FIELD_A_END
#define MESH_PROXY_FIELD_B_END
