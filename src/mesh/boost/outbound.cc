// The outbound end of the TCP tunnel.
#include "mesh/boost/outbound.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "mesh/boost/accept.h"
#include "mesh/boost/address_text.h"
#include "mesh/boost/conn.h"
#include "mesh/boost/net_error.h"
#include "mesh/boost/pipe.h"
#include "mesh/boost/trace.h"
#include "mesh/cause/log_text.h"
#include "mesh/macro/env.h"
#include "mesh/mpc/context.h"
#include "mesh/tool/addr.h"
#include "mesh/tool/descriptors.h"
#include "mesh/tool/pool.h"
#include "mesh/tool/settings.h"

namespace mesh::boost {

namespace asio = ::boost::asio;
using asio::ip::tcp;

namespace {

// The longest label of a DNS name.
constexpr size_t kMaxLabel = 63;

}  // namespace

// What every listener and connection of the table needs; fixed at the first Allocate.
struct OutboundShared {
  OutboundOptions options;
  // Outlives every listener's and connection's callbacks, which run on its threads: the table
  // holds it, and its end frees whatever still runs there.
  Loops* loops = nullptr;
  std::vector<TlsConfig> tls;  // one per loop
  // Asked before each listener is opened.
  std::unique_ptr<tool::OpenGate> listens;
};

namespace {

using SharedPtr = std::shared_ptr<const OutboundShared>;

// Waits on the loop of conn until it is ready for want.
asio::awaitable<void> AwaitReady(WriteCloser& conn, Ready want) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&conn, want](auto handler) {
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        conn.AsyncWait(want, [held] { std::move (*held)(); });
      },
      asio::use_awaitable);
}

// One local connection, from its accept to its digest line: the TLS dial, the handshake, the pipe.
class Outgoing : public std::enable_shared_from_this<Outgoing> {
 public:
  Outgoing(SharedPtr shared, size_t loop, std::string name, std::string inst_id,
           std::shared_ptr<TlsSessions> sessions, std::unique_ptr<TcpConn> accepted)
      : shared_(std::move(shared)),
        loop_(loop),
        name_(std::move(name)),
        inst_id_(std::move(inst_id)),
        sessions_(std::move(sessions)),
        ctx_(mpc::Context()),
        executor_(accepted->Executor()),
        accepted_(std::move(accepted)) {}

  // `Serve`.
  asio::awaitable<void> Serve() {
    auto self = shared_from_this();
    digest_ = Digest::Begin(*accepted_);
    cause::Error err = co_await Guarded(ctx_, Steps());
    if (!piped_) Finish(std::move(err));
  }

 private:
  asio::awaitable<cause::Error> Steps() {
    const OutboundOptions& options = shared_->options;
    auto node = co_await NodeId();
    if (node.err) co_return node.err;
    const std::string server_name =
        cause::Sprintf("%s.%s.%s.%s", name_, node.value, inst_id_, options.domain);
    digest_.SNI = server_name;

    const std::string address = options.mesh_address ? options.mesh_address() : std::string();
    if (auto err = co_await Dial(address)) co_return err;

    auto tls = TlsConn::Client(shared_->tls[loop_], std::move(dialled_), server_name, sessions_);
    if (tls.err) co_return tls.err;
    tls_ = std::move(tls.value);
    tls_->LimitKeyUpdates(options.key_updates);
    for (;;) {
      Io io = tls_->Handshake();
      if (io.err) co_return io.err;
      if (io.wait == Ready::kNone) break;
      co_await AwaitReady(*tls_, io.wait);
    }
    digest_.C2SAddrX = tls_->RemoteAddr();
    digest_.C2SAddrY = tls_->LocalAddr();

    pipe_ = std::make_unique<Pipe>(std::move(accepted_), std::move(tls_));
    piped_ = true;
    // The loop keeps the connection (see Take) until Finish drops it.
    pipe_->Roundtrip(ctx_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Piped();
    });
    co_return cause::Error();
  }

  // This node's identifier, found on the shared worker pool; resumes on the connection's loop.
  asio::awaitable<cause::Result<std::string>> NodeId() {
    using Out = cause::Result<std::string>;
    return asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(
        [self = shared_from_this()](auto handler) {
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          tool::SharedRoutines().Post([self, held] {
            Out out;
            try {
              const auto& find = self->shared_->options.node_id;
              out = find ? find(self->ctx_) : Out{"", cause::Errorf("%s", "No node identity")};
            } catch (const std::exception& e) {
              out = Out{"", cause::Errorf("%s", e.what())};
            }
            asio::post(self->executor_,
                       [held, out = std::move(out)]() mutable { std::move (*held)(std::move(out)); });
          });
        },
        asio::use_awaitable);
  }

  // Connects to address ("host:port"; a host name is resolved), trying each of its addresses in
  // turn: the first failure is the one told.
  asio::awaitable<cause::Error> Dial(const std::string& address) {
    if (address.empty()) co_return cause::Errorf("%s", "dial tcp: missing address");
    const tool::Addr addr = tool::NewAddr(address, tool::Port);
    if (addr.Port <= 0 || addr.Port > 65535) co_return NewNetError("dial", "", address, "", EINVAL);
    const auto port = static_cast<uint16_t>(addr.Port);
    std::vector<tcp::endpoint> endpoints;
    ::boost::system::error_code ec;
    std::string host = addr.Host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      endpoints.emplace_back(ip, port);
    } else {
      tcp::resolver resolver(executor_);
      auto [resolve_ec, results] = co_await resolver.async_resolve(host, std::to_string(port), kAwait);
      if (resolve_ec) co_return NetErrorOf("dial", "", address, "lookup", resolve_ec);
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    cause::Error first;
    for (const auto& endpoint : endpoints) {
      auto conn = co_await AsyncDial(executor_, endpoint);
      if (!conn.err) {
        dialled_ = std::move(conn.value);
        co_return cause::Error();
      }
      if (!first) first = conn.err;
    }
    co_return first ? first : NewNetError("dial", "", address, "", EADDRNOTAVAIL);
  }

  void Piped() {
    digest_.S2CSize = pipe_->S2CSize();
    digest_.C2SSize = pipe_->C2SSize();
    Finish({});
  }

  // The end of every connection: the TLS connection is closed, a failure is told, the digest
  // line is written and the local connection is closed.
  void Finish(cause::Error err) {
    const auto self = shared_from_this();
    WriteCloser* dialled = pipe_  ? &pipe_->C()
                           : tls_ ? static_cast<WriteCloser*>(tls_.get())
                                  : dialled_.get();
    const Leave leave(*shared_->loops, loop_, executor_, this);  // also when a line throws
    Conclude(ctx_, digest_, dialled, pipe_ ? &pipe_->S() : accepted_.get(), err);
  }

  const SharedPtr shared_;
  const size_t loop_;
  const std::string name_;
  const std::string inst_id_;
  const std::shared_ptr<TlsSessions> sessions_;  // the listener's
  const macro::ContextPtr ctx_;
  const asio::any_io_executor executor_;
  std::unique_ptr<TcpConn> accepted_;  // until the pipe takes it over
  std::unique_ptr<TcpConn> dialled_;   // until TLS takes it over
  std::unique_ptr<TlsConn> tls_;       // until the pipe takes it over
  Digest digest_;
  std::unique_ptr<Pipe> pipe_;
  bool piped_ = false;
};

}  // namespace

// `listener`: one local listener and its accept loop, on one of the tunnel's loops. Its
// connections share one cache of TLS sessions, so that a tunnel to a peer gateway that another
// one reached before resumes that one's session.
class Selectors::Listener {
 public:
  Listener(SharedPtr shared, std::string name, std::string inst_id)
      : shared_(std::move(shared)),
        name_(std::move(name)),
        inst_id_(std::move(inst_id)),
        sessions_(std::make_shared<TlsSessions>(shared_->options.tls_sessions)) {}

  // Binds the host at a port the system picks and reads the port back.
  cause::Error Listen() {
    const std::string& host = shared_->options.host;
    ::boost::system::error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    if (ec) return cause::Errorf("listen tcp %s:0: invalid address", host);
    // A listener is one more descriptor, opened at a caller's bidding: the reserve holds for it.
    const tool::OpenGate::Step step = shared_->listens->Before();
    if (!step.warn.empty()) Logf(nullptr, log::Level::kWarn, "%s", step.warn);
    if (!step.info.empty()) Logf(nullptr, log::Level::kInfo, "%s", step.info);
    if (!step.open) {
      return cause::Errorcf(cause::ServiceUnavailable,
                            "listen tcp %s:0: the last descriptors are kept in reserve", host);
    }
    // One of the tunnel's loops accepts and hands each connection to the least busy loop.
    auto accept = std::make_shared<AcceptLoop>(*shared_->loops, AcceptLoop::Options{});
    if (auto err = accept->Listen(tcp::endpoint(ip, 0), cause::Sprintf("%s:0", host))) return err;
    addr_ = AddressText(accept->Local());
    accept_ = std::move(accept);
    return {};
  }

  // `Accept`: starts the accept loop.
  void Accept() {
    accept_->Begin(
        addr_, [shared = shared_, name = name_, inst = inst_id_, sessions = sessions_](
                   asio::io_context& loop, size_t index, std::unique_ptr<TcpConn> conn, tool::PeerHold) {
          auto outgoing = std::make_shared<Outgoing>(shared, index, name, inst, sessions, std::move(conn));
          Keep(loop, outgoing);
          asio::co_spawn(loop, outgoing->Serve(), asio::detached);
        });
  }

  // Closes the listener on its own loop and waits for that; the accept loop then ends silently.
  cause::Error Close() { return accept_->Close(); }

  const std::string& Name() const { return name_; }
  const std::string& Addr() const { return addr_; }
  // `String`.
  std::string String() const { return cause::Sprintf("%s(%s@%s)", inst_id_, name_, addr_); }

 private:
  const SharedPtr shared_;
  const std::string name_;
  const std::string inst_id_;
  const std::shared_ptr<TlsSessions> sessions_;
  std::string addr_;  // "127.0.0.1:port", fixed by Listen
  std::shared_ptr<AcceptLoop> accept_;
};

// `selector`: the listeners of one institution, in the order they were opened.
struct Selectors::Selector {
  int64_t timestamp = 0;
  std::string instId;
  std::vector<std::shared_ptr<Listener>> listeners;
};

OutboundOptions OutboundOptionsFromSettings() {
  OutboundOptions options;
  for (const auto& [name, addr] : tool::TCP()) options.targets.push_back(name);
  options.domain = tool::MeshDomain();
  options.roots = GatewayRootsFromSettings();
  options.mesh_address = [] { return tool::Address().Any(); };
  options.max_institutions =
      macro::EnvInt(options.max_institutions, 0, INT64_MAX,
                    {"MESH_SIDECAR_INSTITUTIONS", "MESH-SIDECAR-INSTITUTIONS", "mesh.sidecar.institutions",
                     "mesh_sidecar_institutions", "mesh-sidecar-institutions"});
  options.key_updates = KeyUpdatesFromSettings();
  options.tls_sessions = TlsSessionsFromSettings();
  return options;
}

bool ValidInstId(std::string_view inst_id) {
  if (inst_id.empty() || inst_id.size() > kMaxLabel) return false;
  return std::all_of(inst_id.begin(), inst_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Selectors::Selectors(OutboundOptions options, std::shared_ptr<Loops> loops)
    : options_(std::move(options)), loops_(std::move(loops)), ss_(dsa::NewStringMap<SelectorPtr>()) {}

Selectors::~Selectors() {
  for (const auto& selector : ss_->Values()) Close(nullptr, *selector);
  ss_->Clear();
}

cause::Result<SharedPtr> Selectors::Ready() {
  std::lock_guard lock(ready_mu_);
  if (shared_) return {shared_, {}};
  auto shared = std::make_shared<OutboundShared>();
  shared->options = options_;
  if (!loops_) loops_ = TunnelLoops();
  shared->loops = loops_.get();
  for (size_t i = 0; i < shared->loops->Size(); ++i) {
    auto tls = NewClientTls(options_.roots, i);
    if (tls.err) return {nullptr, tls.err};
    shared->tls.push_back(std::move(tls.value));
  }
  shared->listens = std::make_unique<tool::OpenGate>(cause::Sprintf("listen tcp %s:0", options_.host));
  shared_ = std::move(shared);
  return {shared_, {}};
}

cause::Result<std::map<std::string, std::string>> Selectors::Allocate(const macro::ContextPtr& ctx,
                                                                      const std::string& inst_id) {
  using Out = cause::Result<std::map<std::string, std::string>>;
  if (!ValidInstId(inst_id)) {
    return Out{{},
               cause::ValidateErrorf("Institution id %s is not a label of 1 to 63 letters, digits or '-'",
                                     cause::LogText(inst_id))};
  }
  auto shared = Ready();
  if (shared.err) return Out{{}, shared.err};
  auto selector = ss_->PutIfe(inst_id, [&](const std::string&) -> cause::Result<SelectorPtr> {
    if (auto full = TakePlace(ctx)) return {nullptr, full};
    auto made = Serve(ctx, shared.value, inst_id);
    if (made.err) GivePlace(ctx);
    return made;
  });
  if (selector.err) return Out{{}, selector.err};
  std::map<std::string, std::string> addresses;
  for (const auto& listener : selector.value->listeners) addresses[listener->Name()] = listener->Addr();
  return Out{std::move(addresses), {}};
}

cause::Result<Selectors::SelectorPtr> Selectors::Serve(const macro::ContextPtr& ctx, const SharedPtr& shared,
                                                       const std::string& inst_id) {
  auto selector = std::make_shared<Selector>();
  selector->timestamp = UnixMillis();
  selector->instId = inst_id;
  for (const auto& name : shared->options.targets) {
    auto listener = std::make_shared<Listener>(shared, name, inst_id);
    if (auto err = listener->Listen()) {
      Close(ctx, *selector);
      return {nullptr, err};
    }
    Logf(ctx, log::Level::kInfo, "Listening and serving TCP  1.3 on %s", listener->Addr());
    selector->listeners.push_back(std::move(listener));
  }
  for (const auto& listener : selector->listeners) listener->Accept();
  return {selector, {}};
}

void Selectors::Close(const macro::ContextPtr& ctx, const Selector& selector) {
  for (const auto& listener : selector.listeners) {
    if (auto err = listener->Close()) {
      Logf(ctx, log::Level::kWarn, "Close %s, %s", listener->String(), err);
    } else {
      Logf(ctx, log::Level::kInfo, "Close %s", listener->String());
    }
  }
}

cause::Error Selectors::Finalize(const macro::ContextPtr& ctx, const std::string& inst_id) {
  // Out of the table first, so that an Allocate from now on opens a new set instead of handing
  // out ports that are about to close.
  auto [selector, found] = ss_->Pop(inst_id);
  if (found && selector) {
    Close(ctx, *selector);
    GivePlace(ctx);
  }
  return {};
}

cause::Error Selectors::Admits(const macro::ContextPtr& ctx, const std::string& inst_id) {
  const int64_t most = options_.max_institutions;
  if (most <= 0 || held_.load() < most || ss_->Get(inst_id).second) return {};
  return Refusal(ctx);
}

cause::Error Selectors::TakePlace(const macro::ContextPtr& ctx) {
  const int64_t most = options_.max_institutions;
  if (most <= 0) {
    held_.fetch_add(1);
    return {};
  }
  int64_t held = held_.load();
  while (held < most) {
    if (held_.compare_exchange_weak(held, held + 1)) return {};
  }
  return Refusal(ctx);
}

cause::Error Selectors::Refusal(const macro::ContextPtr& ctx) {
  const int64_t most = options_.max_institutions;
  if (refused_.fetch_add(1) == 0) {
    Logf(ctx, log::Level::kWarn,
         "Allocate: %d institutions hold listeners, the most at once; new institutions are refused until "
         "one is finalized",
         most);
  }
  return cause::Errorcf(cause::ServiceUnavailable,
                        "Allocate: %d institutions hold listeners, the most at once; finalize one first",
                        most);
}

void Selectors::GivePlace(const macro::ContextPtr& ctx) {
  const int64_t held = held_.fetch_sub(1) - 1;
  if (held >= options_.max_institutions || refused_.load() == 0) return;
  if (const int64_t refused = refused_.exchange(0); refused > 0) {
    Logf(ctx, log::Level::kInfo,
         "Allocate: %d institutions hold listeners, under the most of %d; %d were refused", held,
         options_.max_institutions, refused);
  }
}

}  // namespace mesh::boost
