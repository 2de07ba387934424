// The gRPC consumer.
#include "mesh/grpc/consumer.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <array>
#include <future>

#include "mesh/cause/log_text.h"
#include "mesh/grpc/metadata.h"
#include "mesh/grpc/wire.h"
#include "mesh/log/log.h"
#include "mesh/tool/settings.h"

namespace mesh::grpc {
namespace {

using Clock = std::chrono::system_clock;

// A deadline timeout from now; far time-outs stand for no deadline.
Clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  // About a hundred years (876000 hours). Adding a span near the top of the nanosecond range to
  // the present time could overflow the clock's count, so such spans become the maximum time point
  // instead. A zero timeout gives the present moment, a deadline that has already come.
  constexpr auto kFar = std::chrono::hours(24 * 365 * 100);
  if (timeout >= kFar) return Clock::time_point::max();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
}

// Builds the channel without waiting for a connection: gRPC connects when a call needs it, so an
// unreachable target shows up as a failed status in Invoke and not here. Arguments must be
// complete before the last line, which takes them.
std::shared_ptr<::grpc::Channel> NewChannel(const Dial& dial) {
  ::grpc::ChannelArguments args;
  if (!dial.authority.empty()) args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, dial.authority);
  args.SetMaxReceiveMessageSize(kMaxMessage);
  args.SetMaxSendMessageSize(kMaxMessage);
  args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  // Pings after 60 seconds and waits 15 seconds for the answer, even while no call is open, so a
  // dead peer is noticed on an idle connection too.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 60000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 15000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // A connection of its own: channels with equal arguments would share one otherwise.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<::grpc::ChannelCredentials> credentials;
  if (dial.insecure) {
    credentials = ::grpc::InsecureChannelCredentials();
  } else {
    ::grpc::SslCredentialsOptions tls;
    // Without a certificate record the options stay at their defaults: gRPC's own root
    // certificates and no client certificate.
    if (dial.certificate) {
      tls.pem_root_certs = dial.certificate->RootCAs;
      tls.pem_private_key = dial.certificate->PrivateKey;
      tls.pem_cert_chain = dial.certificate->CertChain;
      // The server's certificate is then checked against this name instead of the one taken from
      // the target.
      if (!dial.certificate->ServerName.empty()) args.SetSslTargetNameOverride(dial.certificate->ServerName);
    }
    credentials = ::grpc::SslCredentials(tls);
  }
  return ::grpc::CreateCustomChannel(dial.target, credentials, args);
}

// One connection, dialled for one call.
class ConnFuture final : public Future {
 public:
  // The deadline is a fixed moment set at dialling, not a span for each call, so several calls to
  // Invoke on one connection share the time that is left.
  ConnFuture(std::shared_ptr<::grpc::Channel> channel, Clock::time_point deadline)
      : channel_(std::move(channel)), deadline_(deadline) {}

  // Drops this object's hold on the channel; a later Invoke finds null and fails with an error.
  // Closing twice does no harm.
  cause::Error Close() override {
    channel_.reset();
    return {};
  }

  cause::Result<codec::BufferPtr> Invoke(const macro::ContextPtr& ctx, std::string_view method,
                                         const codec::BufferPtr& request) override {
    if (!channel_) return {nullptr, cause::Errorf("Connection is closed.")};
    // Metadata is built before anything is sent, so a failure here leaves the peer untouched.
    cause::Result<Pairs> metadata = ClientMetadata(ctx);
    if (metadata.err) return {nullptr, metadata.err};
    ::grpc::ClientContext context;
    context.set_deadline(deadline_);
    context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    for (const auto& [name, value] : metadata.value) context.AddMetadata(name, value);
    // Compressed here where that pays, with a kept stream; the library compresses the rest.
    bool compressed = false;
    ::grpc::ByteBuffer req = ToGzipByteBuffer(request, &compressed);
    ::grpc::ByteBuffer reply;
    ::grpc::GenericStub stub(channel_);
    // Turns the callback call into a blocking one. The context, both buffers and the promise live
    // on this stack frame and gRPC uses them until the callback runs, so the wait below must not
    // be skipped or cut short.
    std::promise<::grpc::Status> done;
    stub.UnaryCall(&context, std::string(method), ::grpc::StubOptions(), &req, &reply,
                   [&done](::grpc::Status status) { done.set_value(std::move(status)); });
    ::grpc::Status status = done.get_future().get();
    if (!status.ok()) return {nullptr, Expects(status.error_code(), status.error_message())};
    return {FromByteBuffer(reply), {}};
  }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  const Clock::time_point deadline_;
};

// A new connection; a dial failure has code E0000000500.
cause::Result<std::shared_ptr<Future>> Get(const Dial& dial, Clock::time_point deadline) {
  std::shared_ptr<::grpc::Channel> channel = NewChannel(dial);
  if (!channel) return {nullptr, cause::Errorf("Cant dial %s.", cause::LogText(dial.target))};
  return {std::make_shared<ConnFuture>(std::move(channel), deadline), {}};
}

// Indexed by the numeric gRPC status code, so the order must stay: 4 gives "DeadlineExceeded" and
// 16 "Unauthenticated".
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

}  // namespace

std::shared_ptr<macro::Att> GrpcConsumer::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "grpc";
  return att;
}

// The execution is not used. The URN is written into the context when that has none; one already
// there is kept, while the dial still uses the urn argument.
cause::Result<codec::BufferPtr> GrpcConsumer::Consume(const macro::ContextPtr& ctx, const std::string& urn,
                                                      const std::shared_ptr<mpc::Execution>&,
                                                      const codec::BufferPtr& request) const {
  std::shared_ptr<didor::Context> call = mpc::ContextWithMode(ctx, 1);
  if (call->GetUrn().empty()) call->RewriteURN(urn);
  return Unary(call, urn, request);
}

// Turns the context's attributes into dial settings. The address and the insecure flag must be
// present with exactly these types, else a validation error results; an address that is present
// but empty selects the default one.
cause::Result<Dial> GrpcConsumer::Options(const macro::ContextPtr& ctx, const std::string& urn) const {
  std::shared_ptr<didor::Context> call = mpc::ContextWithMode(ctx, 1);
  Dial dial;
  macro::Any address = call->GetAttribute(mpc::AddressKey);
  const auto* target = address.As<std::string>();
  if (!target) return {{}, cause::ValidateErrorf("Invoke address cant be empty.")};
  dial.target = target->empty() ? tool::Address().Any() : *target;
  macro::Any insecure = call->GetAttribute(mpc::InsecureKey);
  const auto* plain = insecure.As<bool>();
  if (!plain) return {{}, cause::ValidateErrorf("Invoke insecure mode cant be empty.")};
  dial.insecure = *plain;
  if (dial.target != tool::Address().Any())
    log::Info(call, "%s->%s", cause::LogText(urn), cause::LogText(dial.target));
  // The URN travels as the call's authority, so it is checked before it is put there.
  if (cause::Error err = CheckAuthority(urn)) return {{}, err};
  dial.authority = urn;
  if (!dial.insecure) {
    macro::Any certificate = call->GetAttribute(mpc::CertificateKey);
    const auto* record = certificate.As<std::shared_ptr<mpc::Certificate>>();
    if (record && *record) {
      dial.certificate = *record;
    } else {
      // Not fatal: the certificate stays null and NewChannel goes on with the default TLS options.
      log::Error(call, "Cant parse certification in context. ");
    }
  }
  // Runs after the comparison with the default address above, which needs the text without an
  // added port. Any colon counts as a port already given: "host" gains kMeshPort, "host:80" stays.
  if (dial.target.find(':') == std::string::npos)
    dial.target = cause::Sprintf("%s:%d", dial.target, kMeshPort);
  return {std::move(dial), {}};
}

cause::Result<codec::BufferPtr> GrpcConsumer::Unary(const macro::ContextPtr& ctx, const std::string& urn,
                                                    const codec::BufferPtr& request) const {
  std::shared_ptr<didor::Context> call = mpc::ContextWithMode(ctx, 1);
  cause::Result<Dial> dial = Options(call, urn);
  if (dial.err) return {nullptr, cause::ErrorOf(dial.err)};
  // The time starts to run here, before the dial, so connecting counts against the timeout.
  cause::Result<std::shared_ptr<Future>> future = Get(dial.value, DeadlineAfter(TimeoutOf(call)));
  if (future.err) return {nullptr, future.err};
  cause::Result<codec::BufferPtr> reply = future.value->Invoke(call, kMethod, request);
  // A failed close is logged and does not replace the reply or its error.
  if (cause::Error err = future.value->Close()) log::Error(call, "%s", err.Text());
  return reply;
}

// Dials for a caller that makes its own calls and closes the connection itself; the returned
// function does nothing. Options still needs the address attribute, although target replaces its
// value.
cause::Result<Dialled> GrpcConsumer::DialContext(const macro::ContextPtr& ctx,
                                                 const std::string& target) const {
  std::shared_ptr<didor::Context> call = mpc::ContextWithMode(ctx, 1);
  cause::Result<Dial> dial = Options(call, call->GetUrn());
  if (dial.err) return {{}, cause::ErrorOf(dial.err)};
  // Set after Options has added a port, so target is used as it stands and gains none.
  dial.value.target = target;
  cause::Result<std::shared_ptr<Future>> future = Get(dial.value, DeadlineAfter(TimeoutOf(call)));
  return {{future.value, [] {}}, future.err};
}

// A missing attribute, or one of another type, gives zero, which DeadlineAfter turns into a
// deadline of now.
std::chrono::nanoseconds TimeoutOf(const std::shared_ptr<didor::Context>& call) {
  macro::Any timeout = call->GetAttribute(mpc::TimeoutKey);
  const auto* span = timeout.As<std::chrono::nanoseconds>();
  return span ? *span : std::chrono::nanoseconds(0);
}

// Turns a gRPC status into the mesh's error, keeping the status text inside. For example code 4
// with "slow" gives "rpc error: code = DeadlineExceeded desc = slow" under cause::Timeout.
cause::Error Expects(int code, std::string_view message) {
  if (code == 0) return {};
  // The bounds keep the index inside the table; a code such as 17 has no name and is written
  // "Code(17)".
  std::string_view name = code > 0 && code < static_cast<int>(kCodeNames.size()) ? kCodeNames[code] : "";
  cause::Error status = name.empty() ? cause::Plainf("rpc error: code = Code(%d) desc = %s", code, message)
                                     : cause::Plainf("rpc error: code = %s desc = %s", name, message);
  switch (static_cast<::grpc::StatusCode>(code)) {
    case ::grpc::StatusCode::DEADLINE_EXCEEDED:
      return cause::Errorc(cause::Timeout, status);
    case ::grpc::StatusCode::ALREADY_EXISTS:
      return cause::ErrorOf(status);
    case ::grpc::StatusCode::FAILED_PRECONDITION:
      return cause::Errorc(cause::Unauthorized, status);
    // An operation that the peer lacks counts as not found, whereas gRPC's own NOT_FOUND (5) takes
    // the default branch and returns the plain status.
    case ::grpc::StatusCode::UNIMPLEMENTED:
      return cause::Errorc(cause::NotFound, status);
    case ::grpc::StatusCode::UNAVAILABLE:
      return cause::Errorc(cause::NetUnavailable, status);
    case ::grpc::StatusCode::DATA_LOSS:
      return cause::Errorc(cause::Validate, status);
    default:
      return status;
  }
}

}  // namespace mesh::grpc
