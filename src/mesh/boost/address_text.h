// Socket addresses as the tunnel's log lines and errors show them.
//
// Thread-safe: pure functions.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace mesh::boost {

// "host:port" as the platform prints it: dotted IPv4, bracketed IPv6 ("[::1]:7300").
std::string AddressText(const ::boost::asio::ip::tcp::endpoint& endpoint);

// The local address of a socket's file in that form; empty when the platform cannot tell.
std::string LocalAddressText(int fd);

}  // namespace mesh::boost
