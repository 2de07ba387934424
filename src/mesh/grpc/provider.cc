// The gRPC provider.
#include "mesh/grpc/provider.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "mesh/cause/log_text.h"
#include "mesh/codec/footprint.h"
#include "mesh/grpc/consumer.h"
#include "mesh/grpc/dispatch.h"
#include "mesh/grpc/wire.h"
#include "mesh/log/log.h"
#include "mesh/macro/plain_context.h"
#include "mesh/tool/memory.h"
#include "mesh/tool/pool.h"

namespace mesh::grpc {
namespace {

using namespace std::chrono_literals;

// How long Close lets running calls finish before it cancels them.
constexpr auto kGrace = 5s;
// What a call holds beside its message and its decoding (its reactor, metadata and contexts), as
// charged to the memory of the calls in flight.
constexpr uint64_t kCallBytes = 4096;

// What a call's reactor and its dispatch on the pool share. The dispatch answers through the
// reactor only while the call runs; once the call has been cancelled and finished, the reactor
// may be gone and the answer is dropped.
struct Exchange {
  enum class Phase { kRunning, kAnswering, kFinished };
  std::mutex mu;
  Phase phase = Phase::kRunning;  // guarded by mu
};

// The dispatch's view of a call whose request has been read.
class ReadStream final : public Stream {
 public:
  ReadStream(codec::BufferPtr request, bool received) : request_(std::move(request)), received_(received) {}
  cause::Result<codec::BufferPtr> Recv() override {
    if (!received_) return {nullptr, cause::Plainf("EOF")};
    return {request_, {}};
  }
  // Keeps the one reply; the reactor writes it once the dispatch is done.
  cause::Error Send(const codec::BufferPtr& body) override {
    if (sent_) return cause::Errorf("Reply already sent.");
    sent_ = true;
    reply_ = body ? body : std::make_shared<codec::Buffer>(std::string());
    return {};
  }
  const codec::BufferPtr& Reply() const { return reply_; }

 private:
  codec::BufferPtr request_;
  bool received_;
  bool sent_ = false;
  codec::BufferPtr reply_;
};

// One incoming call.
class Call final : public ::grpc::ServerGenericBidiReactor {
 public:
  Call(::grpc::GenericCallbackServerContext* ctx, macro::ContextPtr server_ctx)
      : ctx_(ctx), server_ctx_(std::move(server_ctx)), exchange_(std::make_shared<Exchange>()) {
    const auto deadline = ctx->deadline();
    parent_ = deadline == std::chrono::system_clock::time_point::max()
                  ? macro::PlainContext::WithCancel(nullptr)
                  : macro::PlainContext::WithDeadline(nullptr, deadline);
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok && ctx_->IsCancelled()) {
      OnCancel();
      return;
    }
    auto headers = std::make_shared<didor::Headers>();
    for (const auto& [name, value] : ctx_->client_metadata())
      (*headers)[std::string(name.data(), name.size())].emplace_back(value.data(), value.size());
    (*headers)[":authority"].push_back(ctx_->host());
    urn_ = didor::MeshUrn.GetHeader(headers.get());
    if (urn_.empty()) urn_ = ctx_->host();
    // The message and its decoding are charged to the memory of the calls in flight before the
    // message is decoded; a call that does not fit is refused.
    auto charge = std::make_shared<tool::MemoryBudget::Charge>(tool::CallMemory().Open());
    const uint64_t message = ok ? request_.Length() : 0;
    if (!charge->Add(message * codec::ReadFootprint(CodecNameOf(urn_)) + kCallBytes)) {
      request_.Clear();
      {
        std::lock_guard l(exchange_->mu);
        if (exchange_->phase != Exchange::Phase::kRunning) return;
        exchange_->phase = Exchange::Phase::kAnswering;
      }
      Finish(
          ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, "too much memory held by calls in flight"));
      return;
    }
    codec::BufferPtr body = ok ? FromByteBuffer(request_) : nullptr;
    request_.Clear();
    tool::SharedRoutines().Post(
        [this, exchange = exchange_, headers, body, ok, parent = parent_, server_ctx = server_ctx_, charge] {
          ReadStream stream(body, ok);
          cause::Error err;
          try {
            err = Service.OnNext(parent, headers.get(), stream);
          } catch (...) {
            log::Error(server_ctx, "%v", log::internal::AbortReason());
          }
          if (err) log::Error(server_ctx, "%s", err.Text());
          charge->Release();
          {
            std::lock_guard l(exchange->mu);
            if (exchange->phase != Exchange::Phase::kRunning) return;
            exchange->phase = Exchange::Phase::kAnswering;
          }
          // From here on nothing else finishes the call, so the reactor stays.
          Answer(err, stream.Reply());
        });
  }

  void OnCancel() override {
    parent_->Cancel();
    {
      std::lock_guard l(exchange_->mu);
      if (exchange_->phase != Exchange::Phase::kRunning) return;
      exchange_->phase = Exchange::Phase::kFinished;
    }
    Finish(::grpc::Status::CANCELLED);
  }

  void OnWriteDone(bool ok) override {
    if (ok) {
      Finish(::grpc::Status::OK);
      return;
    }
    // A failed send, logged as the dispatch logs one: by the sender with the URN, then as the error
    // that ends the call. The library tells no reason: the call's stream is gone.
    const cause::Error sent = cause::Plainf("stream closed");
    log::Error(server_ctx_, "%s send outbound body, %s", cause::LogText(urn_), sent.Text());
    const cause::Error err = cause::ErrorOf(sent);
    log::Error(server_ctx_, "%s", err.Text());
    Answer(err, nullptr);
  }

  void OnDone() override { delete this; }

 private:
  // An error ends the call with it; else the reply goes (a crash that escaped the dispatch sent
  // none: the call ends without one).
  void Answer(const cause::Error& err, const codec::BufferPtr& reply) {
    if (err) {
      Finish(::grpc::Status(::grpc::StatusCode::UNKNOWN, err.Text()));
      return;
    }
    if (!reply) {
      Finish(::grpc::Status::OK);
      return;
    }
    response_ = ToByteBuffer(reply);
    StartWrite(&response_);
  }

  ::grpc::GenericCallbackServerContext* const ctx_;
  const macro::ContextPtr server_ctx_;
  const std::shared_ptr<Exchange> exchange_;
  std::shared_ptr<macro::PlainContext> parent_;
  std::string urn_;
  ::grpc::ByteBuffer request_;
  ::grpc::ByteBuffer response_;
};

class Dispatcher final : public ::grpc::CallbackGenericService {
 public:
  explicit Dispatcher(macro::ContextPtr server_ctx) : server_ctx_(std::move(server_ctx)) {}
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* ctx) override {
    return new Call(ctx, server_ctx_);
  }

 private:
  const macro::ContextPtr server_ctx_;
};

}  // namespace

struct GrpcProvider::State {
  std::mutex mu;
  // Guarded by mu. The service outlives the server, which is destroyed first.
  std::unique_ptr<Dispatcher> service;
  std::unique_ptr<::grpc::Server> server;
  bool closed = false;
  int port = 0;
};

GrpcProvider::GrpcProvider() : state_(std::make_shared<State>()) {}
GrpcProvider::~GrpcProvider() = default;

std::shared_ptr<macro::Att> GrpcProvider::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "grpc";
  att->Prototype = true;
  att->Constructor = [] { return std::make_shared<GrpcProvider>(); };
  return att;
}

cause::Error GrpcProvider::Start(const macro::ContextPtr& ctx, const std::string& address,
                                 const std::shared_ptr<const mpc::ServerTLS>& tls) const {
  if (address.empty()) return cause::Errorf("GRPC address cant be empty.");
  auto service = std::make_unique<Dispatcher>(ctx);
  ::grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kMaxMessage);
  builder.SetMaxSendMessageSize(kMaxMessage);
  // As many calls at once on one connection as the pool can run side by side.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, static_cast<int>(tool::SharedRoutines().Cap()));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, 120000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 60000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 15000);
  // A port in use is a listen failure, as for any other server.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Replies are gzip-compressed for peers that accept it.
  builder.SetDefaultCompressionLevel(GRPC_COMPRESS_LEVEL_LOW);
  builder.RegisterCallbackGenericService(service.get());
  std::shared_ptr<::grpc::ServerCredentials> credentials = ::grpc::InsecureServerCredentials();
  if (tls) {
    ::grpc::SslServerCredentialsOptions options(
        tls->ClientCAs.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                               : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = tls->ClientCAs;
    options.pem_key_cert_pairs.push_back({tls->PrivateKey, tls->CertChain});
    credentials = ::grpc::SslServerCredentials(options);
  }
  int port = 0;
  builder.AddListeningPort(address, credentials, &port);
  log::Info(ctx, "Listening and serving HTTP 2.0 on %s", address);
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) return cause::Errorf("listen tcp %s: cant listen on the address", address);
  ::grpc::Server* serving = server.get();
  {
    std::lock_guard l(state_->mu);
    state_->service = std::move(service);
    state_->server = std::move(server);
    state_->port = port;
    if (state_->closed) serving->Shutdown(std::chrono::system_clock::now());
  }
  serving->Wait();
  return {};
}

cause::Error GrpcProvider::Close() const {
  ::grpc::Server* server = nullptr;
  {
    std::lock_guard l(state_->mu);
    state_->closed = true;
    server = state_->server.get();
  }
  if (!server) return {};
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  const auto deadline = std::chrono::system_clock::now() + kGrace;
  std::thread stopper([server, done, deadline] {
    server->Shutdown(deadline);
    std::lock_guard l(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  {
    std::unique_lock l(done->mu);
    if (!done->cv.wait_until(l, deadline, [&] { return done->done; })) {
      log::Info0(
          "Stopping grpc gracefully is taking longer than %v. Force stopping now. Pending RPCs will be "
          "abandoned.",
          "5s");
    }
  }
  stopper.join();
  return {};
}

int GrpcProvider::Port() const {
  std::lock_guard l(state_->mu);
  return state_->port;
}

}  // namespace mesh::grpc
