// The byte pipe between the two sides of a tunnel, and the digest line of a tunnelled connection.
//
// `Pipe` copies both directions between the accepting side s and the dialled side c at once:
// each direction reads what has arrived and writes it on, half-closes its destination when its
// source ends (or fails), and counts the bytes its destination took. A clean end of a stream
// leaves the other direction running; a failure of either direction (a reset, a failed read or
// write, a failed handshake) ends the pipe at once with the counts so far, as its other direction
// may wait for a peer that never moves again. Only the failure that ends
// a direction first is logged ("Error while handling TCP connection, %s"; at debug level for a
// connection reset on read). A direction whose destination is still in its TLS handshake waits
// for the handshake before it reads, so a service that speaks first is held until the tunnel is
// up. Reads go into a buffer of the event loop's thread; a connection keeps bytes of its own only
// while its destination cannot take them, so an idle tunnel holds no buffer.
//
// `Digest` is the record of one tunnelled connection and `Print` writes its line.
//
// Thread-safe: no. A pipe runs on the event loop of both its connections (which share one); its
// counts are final when its completion runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mesh/boost/conn.h"
#include "mesh/macro/context.h"

namespace mesh::boost {

// `pip`.
class Pipe {
 public:
  // The pipe owns both sides from now on. REQUIRES: s and c share one event loop.
  Pipe(std::unique_ptr<WriteCloser> s, std::unique_ptr<WriteCloser> c);
  // Frees both sides. Callbacks of the pipe that are still pending (waits of its sides, its own
  // turns) then run as no-ops: a pipe may be freed at any time on its loop.
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Copies both directions until both have ended, or until one has failed, then posts done.
  // Nothing else touches s and c until then. The pipe itself never fails. REQUIRES: called once.
  void Roundtrip(macro::ContextPtr ctx, std::function<void()> done);

  WriteCloser& S() { return *s_; }
  WriteCloser& C() { return *c_; }

  // Bytes written to s (S2C) and to c (C2S).
  int64_t S2CSize() const;
  int64_t C2SSize() const;

 private:
  class Direction;
  void Ended(Direction* direction);
  // A callback of the pipe threw: the pipe ends at once, the failure told at error level.
  void Broken(const std::string& what);

  const std::unique_ptr<WriteCloser> s_;
  const std::unique_ptr<WriteCloser> c_;
  // Held by every callback the pipe hands out; false once the pipe is freed.
  const std::shared_ptr<bool> live_;
  macro::ContextPtr ctx_;
  std::function<void()> done_;
  std::unique_ptr<Direction> css_;  // s into c
  std::unique_ptr<Direction> scs_;  // c into s
  int ended_ = 0;
  bool over_ = false;  // done has been posted: both directions are over, or one failed
};

// The record of one tunnelled connection.
struct Digest {
  int64_t Timestamp = 0;  // Unix milliseconds when the connection was taken up
  int64_t S2CSize = 0;    // bytes written to the accepting side
  int64_t C2SSize = 0;    // bytes written to the dialled side
  std::string S2CAddrX;   // remote address of the accepted connection
  std::string S2CAddrY;   // its local address
  std::string C2SAddrX;   // remote address of the dialled connection; empty before a dial
  std::string C2SAddrY;   // its local address
  std::string YN = "Y";   // "N" when the connection failed before its pipe ran
  std::string SNI;        // the TLS server name of the hop; empty when none was learned

  // A record taken up now for the accepted connection.
  static Digest Begin(const WriteCloser& accepted);
  // "digest,%s,%s,%s,%s,%dms,%d,%d,%s,%s" at info level; the server name is made log-safe.
  void Print(const macro::ContextPtr& ctx) const;
};

// The end of a tunnelled connection: the dialled side is closed, a failure other than the end of a
// stream is logged, any failure marks the digest "N", the digest line is written and the accepted
// side is closed (a close error is logged). Either side may be null (never made).
void Conclude(const macro::ContextPtr& ctx, Digest& digest, WriteCloser* dialled, WriteCloser* accepted,
              const cause::Error& err);

// Unix time in milliseconds.
int64_t UnixMillis();

}  // namespace mesh::boost
