// Socket addresses as the tunnel shows them.
#include "mesh/boost/address_text.h"

#include <sys/socket.h>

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
  ::boost::asio::ip::tcp::endpoint local;
  socklen_t size = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd, local.data(), &size) != 0) return {};
  local.resize(size);
  return AddressText(local);
}

}  // namespace mesh::boost
