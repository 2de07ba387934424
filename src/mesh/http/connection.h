// One connection of the HTTP/1.x server, from its first request to its close.
//
// The server makes a connection for each socket it accepts and starts it; the connection reads a
// request's header, looks its route up, reads its body, runs the route's handler and writes the
// answer, then reads the next request or closes. A progress watch (one timer) ends a body or an
// answer that stalls or moves too slowly. What the server's limits refuse is answered and the
// connection ends (see server.h).
//
// Thread-safe: Start once, on the connection's loop; Drop from any thread. Everything else runs on
// the connection's loop, but for the handlers and the writes of a body's file that go to the
// shared pool, whose ends are posted back to the loop while serving has not ended.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"
#include "mesh/http/answer_writer.h"
#include "mesh/http/body_reader.h"
#include "mesh/http/request.h"
#include "mesh/http/response.h"
#include "mesh/http/router.h"
#include "mesh/http/server_state.h"
#include "mesh/http/wire.h"
#include "mesh/tool/memory.h"
#include "mesh/tool/peers.h"

namespace mesh::http {

class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  // A connection accepted on socket from the peer address peer, which keeps hold (its place in the
  // peer's share) for its life.
  Connection(std::shared_ptr<ServerShared> state, ::boost::asio::ip::tcp::socket socket, std::string peer,
             tool::PeerHold hold);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads the first request.
  void Start();
  // Closes the socket on the connection's own loop.
  void Drop();

 private:
  using Clock = ServerShared::Clock;
  // What the progress watch looks at: nothing (a header has its own time, a handler runs), a
  // body being read or an answer being written.
  enum class Phase { kIdle, kBody, kAnswer };

  void Shut();
  // The progress watch.
  void Watch(Phase phase);
  void Moved(uint64_t bytes);
  Clock::duration NextWatch(Clock::time_point now) const;
  bool Slow(Clock::time_point now);
  void Arm(Clock::duration after);
  void OnWatch(::boost::beast::error_code ec);
  // The end of the connection.
  void End();
  // The header.
  void ReadHeader();
  void ParseHeader(size_t arrived);
  void OnHeader();
  // The body (body_reader.cc).
  friend class BodyReader;
  void TimedOut();
  // Refusals.
  void Refuse(const ::boost::beast::error_code& ec);
  void Reject(std::string_view status, const std::string& why, bool retry = false);
  bool Charged(tool::MemoryBudget::Outcome outcome);
  void OverBudget();
  // The route's answer to a body larger than it takes; the rest of the body is discarded unread.
  void TooLarge() { Unread(match_.bound->text, match_.bound->status); }
  // The memory of the calls in flight has no room for the body: 503, and the rest of the body is
  // discarded unread.
  void Busy() { Unread("http: too much memory held by calls in flight", 503, true); }
  void Failed(const cause::Error& err);
  void Unread(std::string_view text, int status, bool retry = false);
  // The handler.
  void Dispatch();
  void Run(BufferedResponse& w, const Request& request, const Match& match);
  // The answer (answer_writer.cc).
  friend class AnswerWriter;
  void Answer(BufferedResponse w, bool keep);

  // state_, peer_ and remote_ are constant after construction; the rest is used on the
  // connection's loop only (the pool's work gets what it needs in its own captures).
  const std::shared_ptr<ServerShared> state_;
  ::boost::beast::tcp_stream stream_;
  const std::string peer_;  // the peer's address, without the port
  std::string remote_;      // the peer's address and port, set by the constructor
  tool::PeerHold hold_;     // the connection's place in its peer's share
  ::boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  // The request being read.
  std::shared_ptr<Request> request_;
  Match match_;
  // What the request holds of the memory of the calls in flight (its header, the bytes of its body
  // in memory, then their decoding), until its handler is done.
  tool::MemoryBudget::Charge charge_;
  size_t header_room_ = 0;  // the room of buffer_ charged for the header

  // The progress watch.
  ::boost::asio::steady_timer watch_;
  Phase phase_ = Phase::kIdle;
  Clock::time_point moved_;    // the last progress
  Clock::time_point window_;   // the start of the rate's window
  uint64_t window_bytes_ = 0;  // bytes moved in the window
  bool watch_armed_ = false;   // a wait of watch_ is pending
  bool timed_out_ = false;     // the body stalled: its read is being cancelled

  // The reading of the body and the writing of the answer, parts of the connection.
  BodyReader reader_{*this};
  AnswerWriter writer_{*this};
};

}  // namespace mesh::http
