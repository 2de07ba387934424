// The transport session table and its sessions.
#include "mesh/system/session.h"

#include <mutex>

#include "mesh/didor/metadata.h"
#include "mesh/log/log.h"
#include "mesh/mpc/context.h"

namespace mesh::system {

macro::ContextPtr MeshSession::Stamp(const macro::ContextPtr& ctx) const {
  std::shared_ptr<didor::Context> call = mpc::ContextWithMode(ctx, 1);
  std::map<std::string, std::string>& attachments = call->GetAttachments();
  if (Metadata) {
    for (const auto& [key, value] : *Metadata) attachments[key] = value;
  }
  // The identifier goes in after the metadata loop, so a metadata entry under the same key is
  // overwritten whenever SessionId is not empty.
  didor::MeshSessionId.Set(&attachments, SessionId);
  return call;
}

std::shared_ptr<macro::Att> MeshTransport::Att() const {
  std::shared_ptr<macro::Att> att = MeshSysAtt();
  att->Alias.push_back("mesh-spi");
  return att;
}

didor::Outcome<std::shared_ptr<didor::Session>> MeshTransport::Open(const macro::ContextPtr&,
                                                                    const std::string& session_id,
                                                                    const types::StringMap& metadata) const {
  {
    // The inner scope gives up the read lock before the write lock is requested. A shared_mutex
    // cannot be upgraded, and asking for it exclusively while still holding it shared would
    // deadlock.
    std::shared_lock lock(mu_);
    if (sessions_) {
      auto it = sessions_->find(session_id);
      if (it != sessions_->end()) return {it->second, {}};
    }
  }
  std::unique_lock lock(mu_);
  if (!sessions_) sessions_.emplace();
  // This reference points into the map and is used only under the write lock; the return copies
  // the shared_ptr before the lock is released.
  std::shared_ptr<MeshSession>& stored = (*sessions_)[session_id];
  stored = std::make_shared<MeshSession>(session_id, metadata);
  return {stored, {}};
}

didor::Outcome<void> MeshTransport::Close(const macro::ContextPtr& ctx,
                                          const types::Duration& timeout) const {
  std::unique_lock lock(mu_);
  if (sessions_) {
    for (const auto& [id, session] : *sessions_) {
      if (cause::Error err = session->Release(ctx, timeout, std::string())) {
        log::Error(ctx, "Channel session %s release, %s.", id, err.Text());
      }
    }
  }
  // Emptying drops only the table's references, so a session that a caller still holds lives on.
  // It also leaves a table in place when none was ever opened.
  sessions_.emplace();
  return {};
}

}  // namespace mesh::system
