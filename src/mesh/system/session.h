// The transport session table ("mesh-sys" Transport, alias "mesh-spi") and its sessions.
//
// MeshTransport keeps one MeshSession per session identifier from its first Open until the next
// Close; Roundtrip goes to the bound Transport provider (the client proxy). A MeshSession stamps
// its metadata and its identifier onto the caller's call context and passes each call on to the
// bound Session provider (the client proxy).
//
// Thread-safe. MeshTransport: Open reads the table under the read lock and adds to it under the
// write lock; Close holds the write lock across every release and the emptying, so an Open during
// a Close waits for it. No other lock is taken while one of these is held, except what the
// releases take. A MeshSession is immutable and shared by every task that holds it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "mesh/macro/type.h"
#include "mesh/system/facade.h"

namespace mesh::system {

class MeshSession final : public Forward<didor::Session>, public macro::SPI {
 public:
  static constexpr std::string_view kTypeName = "system.MeshSession";
  MeshSession() = default;
  MeshSession(std::string session_id, types::StringMap metadata)
      : SessionId(std::move(session_id)), Metadata(std::move(metadata)) {}

  std::string SessionId;
  types::StringMap Metadata;

  static constexpr auto kFields =
      std::make_tuple(macro::Field<&MeshSession::SessionId>("SessionId", "session_id"),
                      macro::Field<&MeshSession::Metadata>("Metadata", "metadata"));

  std::shared_ptr<macro::Att> Att() const override { return MeshSysAtt(); }

 protected:
  // The call context of ctx with every metadata entry written into its attachments under its own
  // key, then "mesh-session-id" set to SessionId by the tolerant setter (nothing when empty). When
  // ctx is a call context it is that same context: the additions stay with the caller.
  macro::ContextPtr Stamp(const macro::ContextPtr& ctx) const override;
};

class MeshTransport final : public Forward<didor::Transport>, public macro::SPI {
 public:
  // Name "mesh-sys", alias "mesh-spi".
  std::shared_ptr<macro::Att> Att() const override;
  // The session held under session_id; else a new one with metadata, stored under session_id.
  // Never fails.
  didor::Outcome<std::shared_ptr<didor::Session>> Open(const macro::ContextPtr& ctx,
                                                       const std::string& session_id,
                                                       const types::StringMap& metadata) const override;
  // Releases every session (a failure is logged "Channel session %s release, %s." and the others
  // go on), then empties the table. Never fails.
  didor::Outcome<void> Close(const macro::ContextPtr& ctx, const types::Duration& timeout) const override;

 private:
  mutable std::shared_mutex mu_;
  // Guarded by mu_; made at the first Open.
  mutable std::optional<std::map<std::string, std::shared_ptr<MeshSession>>> sessions_;
};

}  // namespace mesh::system
