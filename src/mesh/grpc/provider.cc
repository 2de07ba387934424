// The gRPC provider.
#include "mesh/grpc/provider.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

#include "mesh/cause/log_text.h"
#include "mesh/codec/footprint.h"
#include "mesh/grpc/aware.h"
#include "mesh/grpc/consumer.h"
#include "mesh/grpc/dispatch.h"
#include "mesh/grpc/front.h"
#include "mesh/grpc/grpc_private.h"
#include "mesh/grpc/inflate.h"
#include "mesh/grpc/listener.h"
#include "mesh/grpc/wire.h"
#include "mesh/log/log.h"
#include "mesh/macro/env.h"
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

// The answer to a call that the memory of the calls in flight has no room for.
::grpc::Status Busy() {
  return ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, "too much memory held by calls in flight");
}

// A whole number of bytes from the setting of the given key forms: dft when unset, not a number,
// or outside 1 to max.
int64_t BytesSetting(std::initializer_list<std::string_view> keys, int64_t dft, int64_t max) {
  return macro::EnvInt(dft, 1, max, keys);
}

// The server's bounds, read from the settings at the first start.
struct Bounds {
  // The most bytes one compressed message may inflate to.
  size_t inflate;
  // The memory that the library may account to its connections and calls together.
  int64_t memory;
  // The most bytes of headers that one request's header block may hold.
  int metadata;
};
const Bounds& ServerBounds() {
  static const Bounds bounds{
      static_cast<size_t>(
          BytesSetting({"MESH_GRPC_INFLATE_LIMIT", "MESH-GRPC-INFLATE-LIMIT", "mesh.grpc.inflate.limit",
                        "mesh_grpc_inflate_limit", "mesh-grpc-inflate-limit"},
                       int64_t{128} << 20, kMaxMessage)),
      BytesSetting({"MESH_GRPC_MEMORY_LIMIT", "MESH-GRPC-MEMORY-LIMIT", "mesh.grpc.memory.limit",
                    "mesh_grpc_memory_limit", "mesh-grpc-memory-limit"},
                   int64_t{512} << 20, std::numeric_limits<int64_t>::max()),
      static_cast<int>(
          BytesSetting({"MESH_GRPC_METADATA_LIMIT", "MESH-GRPC-METADATA-LIMIT", "mesh.grpc.metadata.limit",
                        "mesh_grpc_metadata_limit", "mesh-grpc-metadata-limit"},
                       8192, kMaxMessage)),
  };
  return bounds;
}

// The largest message served on the library's thread that read it (when its execution never
// blocks), on the wire and inflated: its decoding then holds that thread only briefly.
constexpr size_t kServeHereBytes = 64 * 1024;
constexpr size_t kServeHereInflated = 1 << 20;

// The compression that the message came in.
grpc_compression_algorithm CompressionOf(::grpc::ByteBuffer& message) {
  const grpc_byte_buffer* c = ::grpc::internal::GrpcByteBufferPeer(&message).c_buffer();
  return c ? c->data.raw.compression : GRPC_COMPRESS_NONE;
}

// Whether a call on urn goes to an execution that never blocks.
bool NeverBlocks(const std::string& urn) {
  const std::shared_ptr<const mpc::Eden> eden = Aware()->EDEN;
  return eden && mpc::NeverBlocks(*eden, urn);
}

// Whether the last compressed message was refused for its size: the first refusal of a run is
// logged, the rest of the run is not.
std::atomic<bool> refusing{false};

// The bytes of a received message: inflated here when it came compressed, within the bound; a
// refusal is the status that ends the call.
struct Received {
  codec::BufferPtr body;
  ::grpc::Status refused;
};
// limit: the most bytes it may inflate to. over: when given, a message that inflates past limit
// sets it, with nothing logged or refused, instead of refusing the call.
Received Receive(::grpc::ByteBuffer& message, const macro::ContextPtr& server_ctx, size_t limit,
                 bool* over = nullptr) {
  const grpc_compression_algorithm algorithm = CompressionOf(message);
  if (algorithm != GRPC_COMPRESS_GZIP && algorithm != GRPC_COMPRESS_DEFLATE)
    return {FromByteBuffer(message), {}};
  std::vector<::grpc::Slice> slices;
  std::vector<std::string_view> pieces;
  if (message.Dump(&slices).ok()) {
    for (const ::grpc::Slice& slice : slices)
      pieces.emplace_back(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  Inflated inflated =
      Inflate(pieces, algorithm == GRPC_COMPRESS_GZIP ? Compression::kGzip : Compression::kDeflate, limit);
  switch (inflated.outcome) {
    case Inflated::Outcome::kDone:
      refusing.store(false, std::memory_order_relaxed);
      return {std::make_shared<codec::Buffer>(std::move(inflated.bytes)), {}};
    case Inflated::Outcome::kTooLarge:
      if (over) {
        *over = true;
        return {};
      }
      if (!refusing.exchange(true, std::memory_order_relaxed)) {
        log::Warn(server_ctx,
                  "GRPC message refused: it inflates to more than %d bytes (MESH_GRPC_INFLATE_LIMIT); "
                  "further refusals go unlogged until a compressed message is taken",
                  limit);
      }
      return {nullptr,
              ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED,
                             cause::Sprintf("Received message inflates to more than %d bytes", limit))};
    case Inflated::Outcome::kCorrupt:
      break;
  }
  // As the library answers a message that does not inflate.
  return {nullptr, ::grpc::Status(
                       ::grpc::StatusCode::INTERNAL,
                       cause::Sprintf("Unexpected error decompressing data for algorithm with enum value %d",
                                      static_cast<int>(algorithm)))};
}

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
    // message is read; a call that does not fit is refused. A compressed message is charged again
    // for what it inflates to, once inflated.
    auto read = std::make_shared<URNRead>();
    read->text = urn_;
    if (types::URN parsed; types::ReadURN(urn_, &parsed))
      read->urn = std::make_shared<const types::URN>(std::move(parsed));
    const uint64_t per_byte = codec::ReadFootprint(CodecNameOf(read->urn ? *read->urn : types::URN{}));
    auto charge = std::make_shared<tool::MemoryBudget::Charge>(tool::CallMemory().Open());
    const uint64_t wire = ok ? request_.Length() : 0;
    // The reply goes in what the library settles on with the client for a low level: gzip for
    // a client that takes it. Gzip is then compressed here where that pays (the library's own
    // compression makes and frees its tables per message); any other is left to the library.
    gzip_ = grpc_call_compression_for_level(ctx_->c_call(), GRPC_COMPRESS_LEVEL_LOW) == GRPC_COMPRESS_GZIP;
    if (gzip_) {
      ctx_->set_compression_algorithm(GRPC_COMPRESS_GZIP);
    } else {
      ctx_->set_compression_level(GRPC_COMPRESS_LEVEL_LOW);
    }
    if (!charge->Add(wire * per_byte + kCallBytes)) {
      request_.Clear();
      {
        std::lock_guard l(exchange_->mu);
        if (exchange_->phase != Exchange::Phase::kRunning) return;
        exchange_->phase = Exchange::Phase::kAnswering;
      }
      Finish(Busy());
      return;
    }
    // A small message for an execution that never blocks is served on the library's thread that
    // read it, unless it inflates past kServeHereInflated; any other message is read (and
    // inflated) and served on the pool.
    auto job =
        std::make_shared<Job>(Job{exchange_, std::move(headers), std::make_shared<::grpc::ByteBuffer>(), ok,
                                  parent_, server_ctx_, std::move(charge), per_byte, wire, std::move(read)});
    job->message->Swap(&request_);
    if (ok && wire <= kServeHereBytes && NeverBlocks(urn_)) return Serve(job, true);
    tool::SharedRoutines().Post([this, job] { Serve(job, false); });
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

  void OnDone() override {
    // A reply that could not be sent leaves the call cancelled. It is logged as the dispatch logs
    // a failed send: by the sender with the URN, then as the error that ends the call. The library
    // tells no reason: the call's stream is gone.
    if (replied_ && ctx_->IsCancelled()) {
      const cause::Error sent = cause::Plainf("stream closed");
      log::Error(server_ctx_, "%s send outbound body, %s", cause::LogText(urn_), sent.Text());
      log::Error(server_ctx_, "%s", cause::ErrorOf(sent).Text());
    }
    delete this;
  }

 private:
  // What serving a call takes with it to the thread that serves it.
  struct Job {
    std::shared_ptr<Exchange> exchange;
    std::shared_ptr<didor::Headers> headers;
    std::shared_ptr<::grpc::ByteBuffer> message;
    bool ok;  // a message came
    std::shared_ptr<macro::PlainContext> parent;
    macro::ContextPtr server_ctx;
    std::shared_ptr<tool::MemoryBudget::Charge> charge;
    uint64_t per_byte;
    uint64_t wire;
    std::shared_ptr<const URNRead> read;  // the URN as read with the metadata
  };

  // Reads the message, dispatches the call and answers it, on the library's thread (here) or on
  // the pool. Here, a message that inflates past kServeHereInflated goes to the pool instead.
  void Serve(const std::shared_ptr<Job>& job, bool here) {
    Received received;
    if (job->ok) {
      bool over = false;
      received = Receive(*job->message, job->server_ctx, here ? kServeHereInflated : ServerBounds().inflate,
                         here ? &over : nullptr);
      if (over) {
        tool::SharedRoutines().Post([this, job] { Serve(job, false); });
        return;
      }
    }
    job->message->Clear();
    if (received.refused.ok() && received.body && received.body->Len() > job->wire &&
        !job->charge->Add((received.body->Len() - job->wire) * job->per_byte)) {
      received = {nullptr, Busy()};
    }
    const std::shared_ptr<Exchange>& exchange = job->exchange;
    if (!received.refused.ok()) {
      job->charge->Release();
      {
        std::lock_guard l(exchange->mu);
        if (exchange->phase != Exchange::Phase::kRunning) return;
        exchange->phase = Exchange::Phase::kAnswering;
      }
      Finish(received.refused);
      return;
    }
    ReadStream stream(received.body, job->ok);
    cause::Error err;
    try {
      err = Service.OnNext(job->parent, job->headers.get(), stream, job->read.get());
    } catch (...) {
      log::Error(job->server_ctx, "%v", log::AbortReason());
    }
    if (err) log::Error(job->server_ctx, "%s", err.Text());
    job->charge->Release();
    {
      std::lock_guard l(exchange->mu);
      if (exchange->phase != Exchange::Phase::kRunning) return;
      exchange->phase = Exchange::Phase::kAnswering;
    }
    // From here on nothing else finishes the call, so the reactor stays.
    Answer(err, stream.Reply());
  }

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
    bool compressed = false;
    response_ = gzip_ ? ToGzipByteBuffer(reply, &compressed) : ToByteBuffer(reply);
    ::grpc::WriteOptions options;
    // What was not compressed here stays as it is, unless the library may still compress it where
    // that pays.
    if (!compressed && (gzip_ || reply->Len() < kCompressFrom)) options.set_no_compression();
    // The reply and the status go in one batch from this thread: nothing comes back to finish.
    replied_ = true;
    StartWriteAndFinish(&response_, options, ::grpc::Status::OK);
  }

  ::grpc::GenericCallbackServerContext* const ctx_;
  const macro::ContextPtr server_ctx_;
  const std::shared_ptr<Exchange> exchange_;
  std::shared_ptr<macro::PlainContext> parent_;
  std::string urn_;
  bool gzip_ = false;     // the reply goes in gzip, compressed here where that pays
  bool replied_ = false;  // a reply was sent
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
  // Guarded by mu. The service outlives the server, which is destroyed first; the listener
  // outlives its accept loop.
  std::unique_ptr<Dispatcher> service;
  std::unique_ptr<::grpc::Server> server;
  std::unique_ptr<Listener> listener;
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
  // The library inflates no message itself: Receive does, within its bound.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  const Bounds& bounds = ServerBounds();
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, bounds.metadata);
  ::grpc::ResourceQuota quota("mesh.grpc.provider");
  quota.Resize(static_cast<size_t>(bounds.memory));
  builder.SetResourceQuota(quota);
  // Replies are gzip-compressed for peers that accept it: each call sets its compression (see
  // Call::OnReadDone), a server default level would override a call's own algorithm.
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
  // The connections come from our own listener, which outlives a shortage of descriptors.
  std::shared_ptr<::grpc::experimental::ExternalConnectionAcceptor> acceptor =
      builder.experimental().AddExternalConnectionAcceptor(
          ::grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, credentials);
  log::Info(ctx, "Listening and serving HTTP 2.0 on %s", address);
  auto [listener, listen_err] = Listener::Listen(address);
  if (listen_err) return listen_err;
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (!server) return cause::Errorf("listen tcp %s: cant serve on the address", address);
  ::grpc::Server* serving = server.get();
  Listener* listening = listener.get();
  {
    std::lock_guard l(state_->mu);
    state_->service = std::move(service);
    state_->server = std::move(server);
    state_->listener = std::move(listener);
    state_->port = listening->Port();
    if (state_->closed) {
      listening->Stop();
      serving->Shutdown(std::chrono::system_clock::now());
    }
  }
  const auto give = [&](int fd) {
    ::grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
    p.fd = fd;
    acceptor->HandleNewConnection(&p);
  };
  // Without TLS every connection is read through the front's frame guard; a TLS connection, whose
  // frames only the library reads, goes to the library as it comes.
  std::unique_ptr<Front> front;
  if (!tls)
    front = std::make_unique<Front>(ctx, FrontSettings(address, static_cast<size_t>(bounds.metadata)));
  std::thread accepting([&] {
    cause::Error err = front ? listening->Serve(
                                   ctx, [&](int fd, const std::string& peer) { front->Take(fd, peer, give); },
                                   [&] { return front->Room(); })
                             : listening->Serve(ctx, [&](int fd, const std::string&) { give(fd); });
    if (err) {
      log::Info(ctx, "GRPC server serve : %v", err.Text());
    }
  });
  serving->Wait();
  listening->Stop();
  accepting.join();
  front.reset();
  {
    std::lock_guard l(state_->mu);
    state_->listener.reset();
  }
  return {};
}

cause::Error GrpcProvider::Close() const {
  ::grpc::Server* server = nullptr;
  {
    std::lock_guard l(state_->mu);
    state_->closed = true;
    server = state_->server.get();
    // New connections are refused from now on; the calls of those already taken may finish.
    if (state_->listener) state_->listener->Stop();
  }
  if (!server) return {};
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::chrono::system_clock::time_point at;  // when the shutdown returned
  };
  auto done = std::make_shared<Done>();
  const auto deadline = std::chrono::system_clock::now() + kGrace;
  std::thread stopper([server, done, deadline] {
    server->Shutdown(deadline);
    std::lock_guard l(done->mu);
    done->done = true;
    done->at = std::chrono::system_clock::now();
    done->cv.notify_all();
  });
  {
    // The calls were abandoned when the shutdown had not returned by the deadline, or returned
    // only then (it cancels what is left at the deadline): both on the shutdown's own clock, so
    // that a shutdown that ends just as the wait does is told all the same.
    std::unique_lock l(done->mu);
    if (!done->cv.wait_until(l, deadline, [&] { return done->done; }) || done->at >= deadline) {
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
