// The outbound end of the TCP tunnel: one local listener per tunnel target for each institution.
//
// `Allocate` opens, for an institution, one plain-TCP listener per configured tunnel target on
// 127.0.0.1 at a port the system picks, and hands out "127.0.0.1:port" per target; a second
// `Allocate` of the same institution hands out the same addresses again. A local client that
// connects to such a port is carried over TLS to one of the mesh addresses, chosen at random,
// under the server name "target.node.institution.domain", so that the peer's gateway routes it
// to that target's service. The peer's certificate must chain to the configured trust roots
// and name that server on a full handshake; each listener keeps the TLS sessions its peers give,
// one per peer gateway address and server name (a bounded number), and a later tunnel to the same
// peer under the same name resumes its session. Bytes are piped both ways, and every connection ends with one
// digest line. `Finalize` closes the institution's listeners; connections already accepted through them run
// on until both their directions end.
//
// The institutions that hold listeners at once are bounded (`max_institutions`): past the bound,
// `Allocate` of a new institution opens nothing and fails with code E0000000503, the refusals told
// once as they begin and once as they end (when a Finalize brings the table back under its bound).
// Each listener is opened through the descriptor reserve (see tool/descriptors.h): while the
// process is short of descriptors, the listener is not opened and the Allocate fails the same way.
//
// Listeners, connections and pipes run on the tunnel's event loops (see loops.h), which the
// gateway shares: no connection holds a thread while it waits. Only the node identity is looked
// up on the shared worker pool, since finding it may wait.
//
// Thread-safe: any task may call Allocate and Finalize at any time. The institution table is a
// sharded map: Allocate holds the write lock of its institution's shard while it opens the
// listeners (two calls for one institution never open two sets); Finalize takes the entry out
// under that lock and closes the listeners after it has been released. `active` and the count of
// institutions that hold listeners are atomics.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/boost/loops.h"
#include "mesh/boost/tls.h"
#include "mesh/cause/error.h"
#include "mesh/dsa/map.h"
#include "mesh/macro/context.h"

namespace mesh::boost {

struct OutboundShared;

struct OutboundOptions {
  // The tunnel targets' names.
  std::vector<std::string> targets;
  // The mesh domain, the last labels of every server name.
  std::string domain;
  // The trust roots of the peers' gateway certificates: PEM text or the path of a PEM file;
  // empty for the system's roots.
  std::string roots;
  // One mesh address ("host:port"), chosen afresh for each connection; empty when none is
  // available (the dial then fails).
  std::function<std::string()> mesh_address;
  // This node's identifier (in its own letter case). Runs on the shared worker pool.
  std::function<cause::Result<std::string>(const macro::ContextPtr&)> node_id;
  // The address the listeners bind.
  std::string host = "127.0.0.1";
  // The institutions that may hold listeners at once; 0 for no bound.
  int64_t max_institutions = 256;
  // The TLS 1.3 key updates a peer gateway may send in one minute of a tunnel; 0 for no bound.
  int64_t key_updates = 60;
  // The TLS sessions each listener keeps, one per peer gateway address and server name; 0 keeps
  // none.
  size_t tls_sessions = 64;
};

// The options the settings give: the tunnel targets' names, the mesh domain, the roots of
// GatewayRootsFromSettings, a random available mesh address, the bound on institutions under
// MESH_SIDECAR_INSTITUTIONS, MESH-SIDECAR-INSTITUTIONS, mesh.sidecar.institutions,
// mesh_sidecar_institutions or mesh-sidecar-institutions (256 when unset or not a whole number; 0
// for no bound), KeyUpdatesFromSettings and TlsSessionsFromSettings. node_id is left for the caller.
OutboundOptions OutboundOptionsFromSettings();

// An institution identifier as a label of a server name: 1 to 63 letters, digits and "-".
bool ValidInstId(std::string_view inst_id);

// `selectors`: the institution table.
class Selectors {
 public:
  // loops: the event loops to run on; null takes TunnelLoops() at the first Allocate.
  explicit Selectors(OutboundOptions options, std::shared_ptr<Loops> loops = nullptr);
  // Closes every listener still open.
  ~Selectors();
  Selectors(const Selectors&) = delete;
  Selectors& operator=(const Selectors&) = delete;

  // The target name to the address handed out for it. An identifier that ValidInstId refuses
  // fails with code E0000000400 before anything is opened; a new institution past the bound
  // fails with code E0000000503. A listener that cannot be opened (also for want of descriptors)
  // closes those opened before it and fails the call; nothing is stored then.
  cause::Result<std::map<std::string, std::string>> Allocate(const macro::ContextPtr& ctx,
                                                             const std::string& inst_id);
  // The error that Allocate of inst_id would meet now for the bound on institutions (a refusal,
  // counted and told as Allocate's); none when inst_id holds listeners already or there is room.
  cause::Error Admits(const macro::ContextPtr& ctx, const std::string& inst_id);
  // Closes the institution's listeners ("Close %s", or "Close %s, %s" at warning level) and
  // forgets them. Success also for an institution that has none.
  cause::Error Finalize(const macro::ContextPtr& ctx, const std::string& inst_id);

  // One flag for the whole sidecar: set while it is allocated (see the sidecar service).
  std::atomic<bool> active{false};

 private:
  class Listener;
  struct Selector;
  using SelectorPtr = std::shared_ptr<Selector>;

  // The loops and one TLS configuration per loop, made at the first use.
  cause::Result<std::shared_ptr<const OutboundShared>> Ready();
  cause::Result<SelectorPtr> Serve(const macro::ContextPtr& ctx,
                                   const std::shared_ptr<const OutboundShared>& shared,
                                   const std::string& inst_id);
  static void Close(const macro::ContextPtr& ctx, const Selector& selector);
  // A place for one more institution, or the refusal (told at the first of an episode).
  cause::Error TakePlace(const macro::ContextPtr& ctx);
  // An institution's place goes back (its listeners are closed, or were never opened).
  void GivePlace(const macro::ContextPtr& ctx);
  // A refusal of the bound: counted, told at the first of an episode, and its error.
  cause::Error Refusal(const macro::ContextPtr& ctx);

  const OutboundOptions options_;
  std::shared_ptr<Loops> loops_;  // guarded by ready_mu_; null until Ready when none was given
  const std::shared_ptr<dsa::ConcurrentMap<std::string, SelectorPtr>> ss_;

  std::mutex ready_mu_;  // guards shared_
  std::shared_ptr<const OutboundShared> shared_;

  // The institutions that hold listeners, and the refusals of the bound since the first of the
  // current episode (0 outside one).
  std::atomic<int64_t> held_{0};
  std::atomic<int64_t> refused_{0};
};

}  // namespace mesh::boost
