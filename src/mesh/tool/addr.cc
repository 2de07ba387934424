// Network addresses and the list of mesh servers.
#include "mesh/tool/addr.h"

#include "mesh/cause/format.h"
#include "mesh/cause/strings.h"
#include "mesh/macro/env.h"
#include "mesh/tool/random.h"

namespace mesh::tool {

std::string Addr::String() const { return cause::Sprintf("%s:%d", Host, Port); }

// Only the piece between the first and second ":" is parsed: "h:80:x" leaves "80:x" after the
// first cut and "80" after the second.
bool NamesPort(std::string_view text, int64_t* port) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view piece = text.substr(colon + 1);
  return macro::ParseInt64(piece.substr(0, piece.find(':')), port);
}

Addr NewAddr(std::string_view text, int64_t port) {
  if (cause::TrimBlank(text).empty()) return {};
  // The result can be ignored because port already holds the default.
  NamesPort(text, &port);
  return Addr{"", std::string(text.substr(0, text.find(':'))), port};
}

Addrs::Addrs(std::vector<std::string> addresses) {
  servers_.reserve(addresses.size());
  // The addresses are copied here first, since the next statement moves the vector into the first
  // snapshot.
  for (const auto& a : addresses) servers_.emplace_back(true, a);
  available_addrs_ = std::make_shared<const std::vector<std::string>>(std::move(addresses));
}

Addrs::Snapshot Addrs::Offered() const {
  std::lock_guard l(snapshot_mu_);
  return available_addrs_;
}

std::string Addrs::Any() const {
  // The local handle keeps one list alive for both the size and the index, even if Available swaps
  // in another meanwhile.
  const Snapshot offered = Offered();
  if (offered->empty()) return {};
  return (*offered)[Uniform(offered->size())];
}

std::vector<std::string> Addrs::Many() const { return *Offered(); }

// No lock is needed: the server list and its addresses stay fixed after construction.
std::vector<std::string> Addrs::All() const {
  std::vector<std::string> all;
  all.reserve(servers_.size());
  for (const auto& s : servers_) all.push_back(s.address);
  return all;
}

void Addrs::Available(std::string_view address, bool available) {
  std::lock_guard l(mark_mu_);
  bool changed = false;
  for (auto& s : servers_) {
    if (s.address == address && s.available.load() != available) {
      s.available.store(available);
      changed = true;
      break;
    }
  }
  // A mark that flips no flag keeps the current snapshot, including a randomly chosen lone server.
  if (!changed) return;
  auto offered = std::make_shared<std::vector<std::string>>();
  for (const auto& s : servers_) {
    if (s.available.load()) offered->push_back(s.address);
  }
  // Reaching this line means a flag was flipped, so servers_ is not empty and the index is valid.
  if (offered->empty()) offered->push_back(servers_[Uniform(servers_.size())].address);
  Snapshot next = std::move(offered);
  // Declared after next, this lock is released first, so the old list that the swap leaves in next
  // is let go outside it.
  std::lock_guard swap(snapshot_mu_);
  available_addrs_.swap(next);
}

std::shared_ptr<Addrs> NewAddrs(std::string_view text, int64_t port) {
  std::vector<std::string> addresses;
  for (std::string_view item : cause::Split(text, ',')) {
    item = cause::TrimBlank(item);
    if (item.empty()) continue;
    std::string address =
        item.find(':') == std::string_view::npos ? cause::Sprintf("%s:%d", item, port) : std::string(item);
    bool seen = false;
    // Comparison comes after the port is added, so "a,a:7300" with default port 7300 yields one
    // server.
    for (const auto& a : addresses) seen = seen || a == address;
    if (!seen) addresses.push_back(std::move(address));
  }
  return std::make_shared<Addrs>(std::move(addresses));
}

}  // namespace mesh::tool
