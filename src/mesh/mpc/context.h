// The call context: MeshContext, the attribute keys of the call core, and the functions that turn
// a plain context into a call context, start a trace, clone a context for an outgoing call and
// describe this process as a Location.
//
// Every mesh call, outgoing or incoming, carries one MeshContext on a parent (a macro::PlainContext
// or any other handle) that gives it its deadline, its cancellation and the values it does not
// hold itself. The call core, the transports and the local services read and write its
// attributes under the keys below; its attachments travel with the call.
//
// Thread-safe: a call context belongs to one call and is used by one task at a time; it takes no
// lock. Locale may run on any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "mesh/didor/context.h"
#include "mesh/didor/metadata.h"
#include "mesh/macro/any.h"
#include "mesh/macro/context.h"
#include "mesh/macro/type.h"
#include "mesh/types/identity.h"

namespace mesh::mpc {

// The TLS client configuration of an outgoing call (attribute "mesh.mpc.certificate"), in PEM:
// the roots that the server's chain must lead to (empty: the platform's roots), this client's own
// chain and key (both empty: no client certificate) and the name the server's certificate must
// carry (empty: the call's authority).
struct Certificate {
  static constexpr std::string_view kTypeName = "mpc.Certificate";
  std::string RootCAs;
  std::string CertChain;
  std::string PrivateKey;
  std::string ServerName;

  static constexpr auto kFields =
      std::make_tuple(macro::Field<&Certificate::RootCAs>("RootCAs").Comment("PEM roots"),
                      macro::Field<&Certificate::CertChain>("CertChain").Comment("PEM client chain"),
                      macro::Field<&Certificate::PrivateKey>("PrivateKey").Comment("PEM client key"),
                      macro::Field<&Certificate::ServerName>("ServerName").Comment("server-name override"));
};

// The attribute keys of the call core. Each default is made afresh at every read (two reads of
// HeaderKey give two distinct maps).
extern const didor::Key TimeoutKey;        // "mesh.mpc.timeout": std::chrono::nanoseconds, 10 s
extern const didor::Key AddressKey;        // "mesh.mpc.address": std::string, empty
extern const didor::Key InsecureKey;       // "mesh.mpc.insecure": bool, true
extern const didor::Key CertificateKey;    // "mesh.mpc.certificate": std::shared_ptr<Certificate>, empty
extern const didor::Key HeaderKey;         // "mesh.mpc.headers": std::map<std::string, std::string>, empty
extern const didor::Key RemoteUname;       // "mesh.mpc.uname": std::string, empty
extern const didor::Key RemoteName;        // "mesh.mpc.name": std::string, empty
extern const didor::Key ConsumerKey;       // "mesh.mpc.Consumer": std::shared_ptr<types::Location>, absent
extern const didor::Key IsolateIgnoreKey;  // "mesh.mpc.isolate.ignore": bool, false
// "mesh.generic.execution": std::shared_ptr<GenericExecution>, a new empty one.
extern const didor::Key ExecutionKey;

// The key of a plain context's value that holds a call context, as a macro::ContextPtr in the
// Any (the gRPC consumer stores its call context there for the transport's interceptors):
//   macro::PlainContext::WithValue(parent, std::string(kContextKey), macro::Any::Of(macro::ContextPtr(call)))
inline constexpr std::string_view kContextKey = "mesh.mpc.context";

// The one implementation of the call context. Made through the functions below (or
// std::make_shared), so that a context can hand itself to Locale.
class MeshContext final : public didor::Context, public std::enable_shared_from_this<MeshContext> {
 public:
  // parent: the wrapped context (Background when null).
  explicit MeshContext(macro::ContextPtr parent);

  // The fields; a field that is empty or 0 is "not set".
  macro::ContextPtr Parent;
  std::string TraceId;
  std::string SpanId;
  int64_t Timestamp = 0;  // Unix milliseconds of the start of the trace
  int64_t RunMode = 0;
  std::string URN;
  std::shared_ptr<types::Location> Consumer;
  int64_t Calls = 0;  // child contexts made by Resume
  didor::Attachments Attachments;
  std::map<std::string, macro::Any> Attributes;
  didor::Deque Principals;

  // macro::Context, forwarded to Parent except the identifiers and Value.
  std::optional<std::chrono::system_clock::time_point> Deadline() const override;
  std::shared_future<void> Done() const override;
  cause::Error Err() const override;
  macro::DoneCallback OnDone(macro::EndCallback fn) const override;
  std::string GetSpanId() const override;
  int64_t GetTimestamp() const override;
  std::string GetTraceId() const override;
  // The attribute under the key's text when present and not the empty text, else the attachment
  // when not empty, else the parent's value of the key.
  macro::Any Value(const macro::Any& key) const override;

  // The value under exactly name when not empty, else that of the first key equal to name under
  // Unicode simple case folding (even when empty), else empty.
  std::string GetAttachment(const std::string& name) override;
  std::map<std::string, std::string>& GetAttachments() override { return Attachments; }
  macro::Any GetAttribute(const didor::Key& key) override;
  std::map<std::string, macro::Any>& GetAttributes() override { return Attributes; }
  std::shared_ptr<types::Location> GetConsumer(const macro::ContextPtr& ctx) override;
  didor::Deque& GetPrincipals() override { return Principals; }
  std::shared_ptr<types::Location> GetProvider(const macro::ContextPtr& ctx) override;
  int64_t GetRunMode() const override;
  std::string GetUrn() const override;
  // A child on ctx with this context's values and the span SpanId "." Calls after counting it
  // ("0" when SpanId is empty or longer than 255 characters).
  std::shared_ptr<didor::Context> Resume(const macro::ContextPtr& ctx) override;
  // Takes over the other context's non-empty identifiers, its timestamp, run mode and consumer,
  // its non-empty attachments and attributes (overwriting), and appends its principals.
  void RewriteContext(const didor::Context& context) override;
  // Sets URN and, when urn is not empty, the attachment "mesh-urn".
  void RewriteURN(const std::string& urn) override;
  void SetAttribute(const didor::Key& key, macro::Any value) override;
  // Puts a child of Parent that ends after timeout in its place; the function cancels that child.
  std::function<void()> WithTimeout(std::chrono::nanoseconds timeout) override;
};

// The call context that ctx is, or that ctx holds under kContextKey; else a new trace on ctx with
// the run mode. REQUIRES: ctx is not null.
std::shared_ptr<didor::Context> ContextWithMode(const macro::ContextPtr& ctx, int64_t mode);
// ContextWithMode with run mode Routine.
std::shared_ptr<didor::Context> ContextWith(const macro::ContextPtr& ctx);
// A fresh call context on a new background context.
std::shared_ptr<didor::Context> Context();
// Always a new call context on ctx; when ctx is a call context, its values are copied in.
std::shared_ptr<didor::Context> CloneContextWithMode(const macro::ContextPtr& ctx, int64_t mode);
// A new trace with the given ids on a new background context, run mode Routine.
std::shared_ptr<didor::Context> TracerContext(std::string_view trace_id, std::string_view span_id);
// TracerContext with the request headers "mesh-trace-id" and "mesh-span-id" (empty when absent).
std::shared_ptr<didor::Context> HTTPTracerContext(const didor::Headers& headers);
// The start of a trace on parent: the ids, the current time, the run mode and the six
// attachments of a new trace.
std::shared_ptr<MeshContext> ContextWithTracer(const macro::ContextPtr& parent, std::string_view trace_id,
                                               std::string_view span_id, int64_t mode);
// This process as a Location, made anew at each call: the node and institution of the node
// environment (empty, and the failure logged, when it cannot be fetched), the local address, the
// runtime port, the host and the mesh name.
std::shared_ptr<types::Location> Locale(const macro::ContextPtr& ctx);

}  // namespace mesh::mpc
