// Socket addresses as the tunnel shows them.
#include "mesh/boost/address_text.h"

#include <cstring>

#include "mesh/sys/socket.h"

namespace mesh::boost {

std::string AddressText(const ::boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string out;
  if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
    out += '[';
    out += address.to_string();
    out += ']';
  } else if (address.is_v6()) {
    out += address.to_v6().to_v4().to_string();
  } else {
    out += address.to_string();
  }
  out += ':';
  out += std::to_string(endpoint.port());
  return out;
}

std::string LocalAddressText(int fd) {
  const sys::Sys<sys::SocketAddress> got = sys::LocalAddress(fd);
  ::boost::asio::ip::tcp::endpoint local;
  // Checked before the copy: an address longer than the endpoint's storage, as a Unix socket path
  // can be, gives empty text instead of overrunning local.
  if (got.err != 0 || got.value.size > local.capacity()) return {};
  std::memcpy(local.data(), &got.value.storage, got.value.size);
  local.resize(got.value.size);
  return AddressText(local);
}

}  // namespace mesh::boost
