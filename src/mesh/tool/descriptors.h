// The process's file descriptors and the listeners that take them.
//
// At start the daemon raises its soft limit on open files to the hard limit
// (`sys::RaiseDescriptorLimit`). The listeners of the process (the HTTP transport's, the gateway's
// and the outbound ones) each ask an `AcceptGate` before they accept: while the process has fewer
// than the reserve of descriptors left under its limit, accepting pauses, so that what needs a
// descriptor more (the gRPC transport's connections, the log, the PID file) still finds one; it
// resumes once the process is below that mark again. An accept that fails for want of files or
// memory pauses the same way, for a time that grows while the failures go on. Each listener says
// once when it pauses and once when it resumes.
//
// The gate counts the process's open descriptors (`sys::OpenDescriptors`), not at every accept: a
// count leaves a credit of accepts (a quarter of the room it found, as each connection may take a
// second descriptor for its dialled side or a spill file), and the next count comes once the credit
// is spent.
//
// What the process opens besides its accepts and at a peer's bidding (the sockets the gateway
// dials to its targets, the listeners that Allocate opens) asks an `OpenGate` first: it takes from
// the same credit, and while the reserve is short the opening is refused, so that the reserve
// holds against those too. Each run of refusals is told once as it begins and once as it ends.
//
// Thread-safe: the counts are process-wide and may be taken from any thread; one AcceptGate
// belongs to one listener and is used on its loop only; an OpenGate may be asked from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace mesh::tool {

// Descriptors the listeners leave free: MESH_DESCRIPTOR_RESERVE, MESH-DESCRIPTOR-RESERVE,
// mesh.descriptor.reserve, mesh_descriptor_reserve or mesh-descriptor-reserve (a whole number;
// 0 turns the pause off); 256 when unset or not a number. Never more than half the limit. Read at
// the first use.
int64_t DescriptorReserve();

// The descriptors the process has open and its soft limit, counted now; -1 open when they cannot
// be counted (no descriptor is left for the count itself).
struct DescriptorCount {
  int64_t open = 0;
  int64_t limit = 0;
};
DescriptorCount CountDescriptors();

// Drops what the last count left: the next accept or opening counts again. For a caller that has
// changed the limit.
void RecountDescriptors();

class AcceptGate {
 public:
  // address: the listener's text in its lines ("0.0.0.0:7300").
  explicit AcceptGate(std::string address);

  // What the listener does next.
  struct Step {
    bool accept = false;                 // accept now; otherwise wait pause and ask again
    std::chrono::milliseconds pause{0};  // when not accepting
    std::string warn;                    // a line to write at warn level (accepting pauses)
    std::string info;                    // a line to write at info level (accepting resumes)
  };

  // Whether a failed accept concerned only the connection it would have taken: one that ended
  // before it was taken (ECONNABORTED, EPROTO) or that a firewall rule refused (EPERM). The
  // listener passes over it and accepts the next at once; every other failure goes to Failed.
  static bool Passes(int err);

  // Before each accept.
  Step Before();
  // An accept failed with err (EMFILE, ENFILE, ENOBUFS, ENOMEM and the like): wait and try again.
  Step Failed(int err);
  // An accept took a connection: the end of a failure episode is told.
  Step Accepted();

 private:
  static constexpr std::chrono::milliseconds kShortPause{100};  // while the process is short of room
  static constexpr std::chrono::milliseconds kFirstPause{5};    // after the first failed accept
  static constexpr std::chrono::milliseconds kLastPause{1000};

  const std::string address_;
  bool short_ = false;    // paused for want of room
  bool failing_ = false;  // accepts fail
  std::chrono::milliseconds backoff_ = kFirstPause;
};

// One kind of descriptor that the process opens itself, asked before each is opened.
class OpenGate {
 public:
  // what: the subject of its lines ("gateway 0.0.0.0:7300: dial").
  explicit OpenGate(std::string what);
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  struct Step {
    bool open = false;  // open it now; otherwise it is refused
    std::string warn;   // a line to write at warn level (refusals begin)
    std::string info;   // a line to write at info level (refusals have ended)
  };
  // Before each opening.
  Step Before();

 private:
  const std::string what_;
  std::atomic<int64_t> refused_{0};  // since the first refusal of the current run; 0 outside one
};

}  // namespace mesh::tool
