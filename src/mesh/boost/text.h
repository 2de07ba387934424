// Texts that the tunnel writes into log lines: client-chosen bytes made safe, and socket addresses.
//
// A server name or the first bytes of a connection come from the client. Before either reaches a
// log line it is escaped (bytes outside printable ASCII, the backslash and the comma, which
// separates the fields of a digest line, become \xHH) and cut to its first 256 bytes with the
// whole length added, so that a client can neither forge nor flood log lines.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace mesh::boost {

// How many bytes of a client-chosen text a log line shows.
inline constexpr size_t kLogTextLimit = 256;

// The escaped text; longer input shows its first kLogTextLimit bytes, "..." and "(N bytes)".
std::string LogText(std::string_view bytes);

// "host:port" as the platform prints it: dotted IPv4, bracketed IPv6 ("[::1]:7300").
std::string AddressText(const ::boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace mesh::boost
