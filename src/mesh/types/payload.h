// Records that carry values between the mesh interfaces and their callers: encoded payloads and
// cache cells, events and their topics, page requests and pages, the generic result record and
// scheduled time-out tasks.
//
// Thread-safe: plain values owned by their holder; the operations lock nothing (the codec lookups
// they make are safe from any task).
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/macro/annotation.h"
#include "mesh/macro/any.h"
#include "mesh/macro/method.h"
#include "mesh/macro/type.h"
#include "mesh/types/identity.h"
#include "mesh/types/values.h"

namespace mesh::types {

using macro::Field;

// An encoded payload: the codec that wrote Buffer and the schema of the encoded value.
struct Entity {
  static constexpr std::string_view kTypeName = "types.Entity";
  std::string Codec;
  std::string Schema;
  Bytes Buffer;

  static constexpr auto kFields = std::make_tuple(
      Field<&Entity::Codec>("Codec", "codec", 0).Comment("name of the codec that wrote the buffer"),
      Field<&Entity::Schema>("Schema", "schema", 5).Comment("schema name of the encoded value"),
      Field<&Entity::Buffer>("Buffer", "buffer", 10).Comment("the encoded value"));

  // A new Entity with Codec "json", an empty Schema and no bytes.
  static Entity AsEmpty() { return Entity{"json", "", {}}; }
  // Whether Buffer holds at least one byte.
  bool Present() const { return !Buffer.empty(); }
  // The bytes of Buffer as text.
  std::string String() const { return Buffer.str(); }

  // Holds the value's JSON form: Codec "json", an empty Schema and the encoded bytes (raw bytes
  // stay as they are; an absent value leaves no bytes). A missing "json" codec fails with
  // "%s not present. " (E0000000600); on any failure the Entity is unchanged.
  cause::Error Wrap(const macro::Any& value);
  // Decodes Buffer with the codec named by Codec into target. Absent bytes do nothing; a codec name
  // with no codec fails with "%s not present. " (E0000000600).
  cause::Error TryReadObject(const macro::Any& target) const;
  // A value of the type that Schema names, read from Buffer.
  cause::Result<macro::Any> ReadObject() const;
};

// A cache record around an encoded value.
struct CacheEntity {
  static constexpr std::string_view kTypeName = "types.CacheEntity";
  std::string Version;
  std::shared_ptr<types::Entity> Entity;
  int64_t Timestamp = 0;
  int64_t Duration = 0;
  std::string Key;

  static constexpr auto kFields = std::make_tuple(
      Field<&CacheEntity::Version>("Version", "version", 0).Comment("cache record version"),
      Field<&CacheEntity::Entity>("Entity", "entity", 5).Comment("the cached value"),
      Field<&CacheEntity::Timestamp>("Timestamp", "timestamp", 10)
          .Comment("time the record was made, Unix milliseconds"),
      Field<&CacheEntity::Duration>("Duration", "duration", 15).Comment("time to live, milliseconds"),
      Field<&CacheEntity::Key>("Key", "key", 20).Comment("cache key"));

  // A new record: Version "1.0.0", the value wrapped into a new Entity, Timestamp now (Unix
  // milliseconds), Duration the time to live in whole milliseconds (truncated) and the key.
  static cause::Result<std::shared_ptr<CacheEntity>> Wrap(std::string key, const macro::Any& value,
                                                          std::chrono::nanoseconds ttl);
  // TryReadObject of the Entity into target when it holds at least one byte; else nothing.
  cause::Error TryRead(const macro::Any& target) const;
};

// The key under which events are published and listeners bind.
struct Topic {
  static constexpr std::string_view kTypeName = "types.Topic";
  std::string Topic;
  std::string Code;
  std::string Group;
  std::string Sets;

  static constexpr auto kFields = std::make_tuple(
      Field<&Topic::Topic>("Topic", "topic", 0).Comment("topic name"),
      Field<&Topic::Code>("Code", "code", 5).Comment("event code; a binding's code \"*\" matches every code"),
      Field<&Topic::Group>("Group", "group", 10).Comment("group"),
      Field<&Topic::Sets>("Sets", "sets", 15).Comment("sets"));

  // Whether some present binding has this Topic and either this Code or the code "*" (exact,
  // case-sensitive; Group and Sets take no part). Absent bindings are skipped.
  bool Match(std::initializer_list<const macro::Btt*> bindings) const;
  bool Match(const std::vector<std::shared_ptr<macro::Btt>>& bindings) const;
  // Takes Topic and Code from the binding; Group and Sets stay.
  types::Topic& With(const macro::Btt& binding);
};

// A mesh event.
struct Event {
  static constexpr std::string_view kTypeName = "types.Event";
  std::string Version;
  std::string Tid;
  std::string Sid;
  std::string Eid;
  std::string Mid;
  std::string Timestamp;
  std::shared_ptr<Principal> Source;
  std::shared_ptr<Principal> Target;
  std::shared_ptr<Topic> Binding;
  std::shared_ptr<types::Entity> Entity;

  static constexpr auto kFields =
      std::make_tuple(Field<&Event::Version>("Version", "version", 0).Comment("event format version"),
                      Field<&Event::Tid>("Tid", "tid", 5).Comment("trace identifier"),
                      Field<&Event::Sid>("Sid", "sid", 10).Comment("span identifier"),
                      Field<&Event::Eid>("Eid", "eid", 15).Comment("event identifier"),
                      Field<&Event::Mid>("Mid", "mid", 20).Comment("message identifier"),
                      Field<&Event::Timestamp>("Timestamp", "timestamp", 25)
                          .Comment("time of the event, Unix milliseconds as decimal text"),
                      Field<&Event::Source>("Source", "source", 30).Comment("sending party"),
                      Field<&Event::Target>("Target", "target", 35).Comment("receiving party"),
                      Field<&Event::Binding>("Binding", "binding", 40)
                          .Comment("the topic under which the event is published and matched"),
                      Field<&Event::Entity>("Entity", "entity", 45).Comment("the payload"));

  // ReadObject of the Entity; no Entity gives an absent value and no error.
  cause::Result<macro::Any> GetObject() const;
  // TryReadObject of the Entity; no Entity gives no error.
  cause::Error TryGetObject(const macro::Any& target) const;
};

// A page request.
struct Paging {
  static constexpr std::string_view kTypeName = "types.Paging";
  std::string SID;
  int64_t Index = 0;
  int64_t Limit = 0;
  AnyMap Factor;
  std::string Order;

  static constexpr auto kFields =
      std::make_tuple(Field<&Paging::SID>("SID", "sid", 0).Comment("session identifier"),
                      Field<&Paging::Index>("Index", "index", 5).Comment("start index"),
                      Field<&Paging::Limit>("Limit", "limit", 10).Comment("page size"),
                      Field<&Paging::Factor>("Factor", "factor", 15).Comment("filter values by name"),
                      Field<&Paging::Order>("Order", "order", 20).Comment("sort order"));

  // Sets SID, Index and Limit; Factor and Order stay.
  Paging& Reset(std::string sid, int64_t index, int64_t limit);
  // The filter value under name as text: empty when missing, absent or the empty text; a text as
  // it is; another value in its default text form (numbers in decimal, true or false).
  std::string GetFactor(const std::string& name) const;
  // Sets the filter value, making Factor when it is absent.
  void SetFactor(const std::string& name, macro::Any value);
  // Re-encodes Factor as JSON and decodes it into target; an absent Factor leaves target alone.
  cause::Error TryReadFactor(const macro::Any& target) const;
};

namespace internal {
// Re-encodes source as JSON and decodes it into target, unless target already refers to a
// non-zero value.
cause::Error ReadPageData(const macro::Any& source, const macro::Any& target);
}  // namespace internal

// A page of results; T is the element type of Data (a record reference or macro::Any).
template <class T>
struct Page {
  static constexpr std::string_view kTypeName = "types.Page";
  std::string SID;
  int64_t Index = 0;
  int64_t Limit = 0;
  int64_t Total = 0;
  bool Next = false;
  List<T> Data;

  static constexpr auto kFields =
      std::make_tuple(Field<&Page::SID>("SID", "sid", 0).Comment("session identifier"),
                      Field<&Page::Index>("Index", "index", 5).Comment("start index"),
                      Field<&Page::Limit>("Limit", "limit", 10).Comment("page size"),
                      Field<&Page::Total>("Total", "total", 15).Comment("total count"),
                      Field<&Page::Next>("Next", "next", 20).Comment("whether a further page exists"),
                      Field<&Page::Data>("Data", "data", 25).Comment("the entries of the page"));

  // When target refers to a zero value (empty text, zero, false, an absent list, map or record, a
  // record whose fields are all zero), re-encodes Data as JSON and decodes it into target; else
  // nothing.
  cause::Error TryRead(const macro::Any& target) const {
    return internal::ReadPageData(macro::Any::View(Data), target);
  }
};

// A page of record references, and a page of values of any type, as results are passed.
template <class R>
using PageOf = std::shared_ptr<Page<std::shared_ptr<R>>>;
using AnyPage = std::shared_ptr<Page<macro::Any>>;

// The generic result of a call.
struct Outbound final : public macro::Returns {
  static constexpr std::string_view kTypeName = "types.Outbound";
  std::string Code;
  std::string Message;
  std::shared_ptr<macro::Cause> Cause;
  macro::Any Content;

  static constexpr auto kFields =
      std::make_tuple(Field<&Outbound::Code>("Code", "code", 0).Comment("result code"),
                      Field<&Outbound::Message>("Message", "message", 5).Comment("result message"),
                      Field<&Outbound::Cause>("Cause", "cause", 10).Comment("the failure"),
                      Field<&Outbound::Content>("Content", "content", 15).Comment("the result value"));

  std::string GetCode() const override { return Code; }
  std::string GetMessage() const override { return Message; }
  void SetCode(std::string code) override { Code = std::move(code); }
  void SetMessage(std::string message) override { Message = std::move(message); }
  std::shared_ptr<macro::Cause> GetCause(const macro::ContextPtr&) const override { return Cause; }
  void SetCause(const macro::ContextPtr&, std::shared_ptr<macro::Cause> cause) override {
    Cause = std::move(cause);
  }
  // A list of exactly one value, Content (absent when none is set).
  std::vector<macro::Any> GetContent(const macro::ContextPtr&) const override { return {Content}; }
  // Content takes the first value; no values leave it unchanged.
  void SetContent(const macro::ContextPtr&, const std::vector<macro::Any>& values) override {
    if (!values.empty()) Content = values.front();
  }
  // A view of this record.
  macro::Any Value() override { return macro::Any::Ref(this); }
};

// A time-out task of a scheduler.
struct Timeout {
  static constexpr std::string_view kTypeName = "types.Timeout";
  std::string TaskId;
  std::shared_ptr<types::Topic> Binding;
  int64_t Status = 0;
  int64_t CreateAt = 0;
  int64_t InvokeAt = 0;
  std::shared_ptr<types::Entity> Entity;

  static constexpr auto kFields = std::make_tuple(
      Field<&Timeout::TaskId>("TaskId", "task_id", 0).Comment("task identifier"),
      Field<&Timeout::Binding>("Binding", "binding", 5).Comment("topic of the time-out"),
      Field<&Timeout::Status>("Status", "status", 10).Comment("status"),
      Field<&Timeout::CreateAt>("CreateAt", "create_at", 15).Comment("time of creation"),
      Field<&Timeout::InvokeAt>("InvokeAt", "invoke_at", 20).Comment("time at which the task fires"),
      Field<&Timeout::Entity>("Entity", "entity", 25).Comment("payload"));
};

}  // namespace mesh::types
