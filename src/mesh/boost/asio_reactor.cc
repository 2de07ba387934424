// The tunnel loops' reach into Asio's epoll reactor: its free list of socket records.
//
// Asio keeps the record of a closed socket for the next one and frees none until the io_context
// ends; FreeSocketRecords frees them. It reads private members of the reactor as Boost 1.81 has
// them, the one version that the configuration accepts, so that an upgrade stops the build here.
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/io_context.hpp>
#include <type_traits>

#include "mesh/boost/loops.h"

namespace mesh::boost {

namespace asio = ::boost::asio;

namespace {

// The reactor's records of the sockets, reached through the members below: an explicit
// instantiation may name private members. Asio keeps the record of a closed socket in its pool's
// free list for the next socket and frees none until the io_context ends.
using Reactor = asio::detail::epoll_reactor;
using Record = Reactor::descriptor_state;
using RecordPool = asio::detail::object_pool<Record>;
static_assert(std::is_same_v<asio::detail::reactor, Reactor>, "the tunnel loops run on epoll");

template <typename Tag, typename Tag::Type kMember>
struct Reach {
  friend typename Tag::Type Member(Tag) { return kMember; }
};
struct PoolOf {
  using Type = RecordPool Reactor::*;
  friend Type Member(PoolOf);
};
struct PoolMutexOf {
  using Type = asio::detail::conditionally_enabled_mutex Reactor::*;
  friend Type Member(PoolMutexOf);
};
struct FreeListOf {
  using Type = Record* RecordPool::*;
  friend Type Member(FreeListOf);
};
template struct Reach<PoolOf, &Reactor::registered_descriptors_>;
template struct Reach<PoolMutexOf, &Reactor::registered_descriptors_mutex_>;
template struct Reach<FreeListOf, &RecordPool::free_list_>;

}  // namespace

size_t FreeSocketRecords(asio::io_context& io) {
  if (!asio::has_service<Reactor>(io)) return 0;
  Reactor& reactor = asio::use_service<Reactor>(io);
  asio::detail::conditionally_enabled_mutex::scoped_lock lock(reactor.*Member(PoolMutexOf{}));
  Record*& free_list = reactor.*Member(PoolOf{}).*Member(FreeListOf{});
  size_t freed = 0;
  while (Record* record = free_list) {
    free_list = asio::detail::object_pool_access::next(record);
    asio::detail::object_pool_access::destroy(record);
    ++freed;
  }
  return freed;
}

}  // namespace mesh::boost
