// The byte pipe between the two sides of a tunnel, and the digest line.
#include "mesh/boost/pipe.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>

#include "mesh/boost/address_text.h"
#include "mesh/boost/net_error.h"
#include "mesh/boost/trace.h"
#include "mesh/cause/log_text.h"

namespace mesh::boost {

namespace asio = ::boost::asio;

namespace {

// A direction that has moved this much in one turn lets the loop's other connections run.
constexpr size_t kTurnBudget = 1024 * 1024;

}  // namespace

// `connCopy`: one direction, from src into dst.
class Pipe::Direction {
 public:
  Direction(Pipe* pipe, WriteCloser* src, WriteCloser* dst) : pipe_(pipe), src_(src), dst_(dst) {}

  void Start() {
    dst_->AsyncEstablished([live = pipe_->live_, this](cause::Error err) {
      if (!*live) return;
      Guarded([&] {
        if (err) {
          Fail(std::move(err));
        } else if (src_->Drained()) {
          WaitFor(src_, Ready::kRead);
        } else {
          Run();
        }
      });
    });
  }

  int64_t Count() const { return count_; }
  const cause::Error& Err() const { return err_; }
  // The source ended its stream, or the direction has not ended: no failure.
  bool Clean() const { return !err_ || IsEof(err_); }

 private:
  // Every callback holds the pipe's life: it does nothing once the pipe is gone.
  void WaitFor(WriteCloser* conn, Ready want) {
    conn->AsyncWait(want, [live = pipe_->live_, this] {
      if (*live) Guarded([this] { Run(); });
    });
  }
  // Runs step of a callback; an exception out of it ends the pipe rather than the loop's turn,
  // which would leave both sockets waiting for good.
  template <class F>
  void Guarded(F&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      pipe_->Broken(e.what());
    } catch (...) {
      pipe_->Broken("unknown exception");
    }
  }
  void Fail(cause::Error err) {
    err_ = std::move(err);
    closing_ = true;
    Run();
  }
  Io Write(std::span<const uint8_t> buf) { return Progressed(dst_->Write(buf), true); }

  void Run() {
    // The tunnel has ended both ways (the other direction failed): nothing more is moved.
    if (pipe_->over_) return;
    size_t moved = 0;
    for (;;) {
      if (closing_) return Close();
      if (pending_len_ > 0) {
        Io w = Write({pending_.get() + pending_off_, pending_len_});
        if (w.err) return Fail(std::move(w.err));
        if (w.wait != Ready::kNone) return WaitFor(dst_, w.wait);
        count_ += static_cast<int64_t>(w.n);
        pending_off_ += w.n;
        pending_len_ -= w.n;
        if (pending_len_ == 0) pending_.reset();
        continue;
      }
      if (deferred_.err) return Fail(std::move(deferred_.err));
      if (deferred_.eof) {
        closing_ = true;
        continue;
      }
      if (moved >= kTurnBudget) {
        asio::post(dst_->Executor(), [live = pipe_->live_, this] {
          if (*live) Guarded([this] { Run(); });
        });
        return;
      }
      const std::span<uint8_t> buf = ThreadBuffer();
      Io r = Progressed(src_->Read(buf), false);
      if (r.err) return Fail(std::move(r.err));
      if (r.eof) {
        closing_ = true;
        continue;
      }
      if (r.wait != Ready::kNone) return WaitFor(src_, r.wait);
      // Records that have arrived already go out in the same write; an end or a failure behind
      // them is acted on once they are written.
      while (r.n < buf.size() && src_->Buffered()) {
        Io more = src_->Read(buf.subspan(r.n));
        if (more.n == 0) {
          if (more.err || more.eof) deferred_ = std::move(more);
          break;
        }
        r.n += more.n;
      }
      moved += r.n;
      size_t off = 0;
      while (off < r.n) {
        Io w = Write(buf.subspan(off, r.n - off));
        if (w.err) return Fail(std::move(w.err));
        if (w.wait != Ready::kNone) {
          // The thread's buffer is reused by the next connection: keep the rest.
          pending_len_ = r.n - off;
          pending_off_ = 0;
          pending_.reset(new uint8_t[pending_len_]);
          std::memcpy(pending_.get(), buf.data() + off, pending_len_);
          return WaitFor(dst_, w.wait);
        }
        count_ += static_cast<int64_t>(w.n);
        off += w.n;
      }
      // Everything that had arrived is on its way: wait for more rather than read for nothing.
      if (src_->Drained() && !deferred_.err && !deferred_.eof) return WaitFor(src_, Ready::kRead);
    }
  }

  // The source has ended (or the copy failed): half-close the destination, then report.
  void Close() {
    Io c = dst_->CloseWrite();
    // A failed direction ends the tunnel without waiting for a destination that may never take
    // its half-close (a TLS close alert into a full socket).
    if (c.wait != Ready::kNone && Clean()) return WaitFor(dst_, c.wait);
    if (c.err && !isSocketNotConnectedError(c.err)) {
      Logf(pipe_->ctx_, log::Level::kError, "Error while terminating TCP connection, %s", c.err);
    }
    pipe_->Ended(this);
  }

  Pipe* const pipe_;
  WriteCloser* const src_;
  WriteCloser* const dst_;
  int64_t count_ = 0;
  cause::Error err_;
  bool closing_ = false;
  Io deferred_;                         // how the source ended, behind bytes still to be written
  std::unique_ptr<uint8_t[]> pending_;  // read and not yet written
  size_t pending_off_ = 0;
  size_t pending_len_ = 0;
};

Pipe::Pipe(std::unique_ptr<WriteCloser> s, std::unique_ptr<WriteCloser> c)
    : s_(std::move(s)),
      c_(std::move(c)),
      live_(std::make_shared<bool>(true)),
      css_(std::make_unique<Direction>(this, s_.get(), c_.get())),
      scs_(std::make_unique<Direction>(this, c_.get(), s_.get())) {}

Pipe::~Pipe() { *live_ = false; }

void Pipe::Roundtrip(macro::ContextPtr ctx, std::function<void()> done) {
  ctx_ = std::move(ctx);
  done_ = std::move(done);
  css_->Start();
  scs_->Start();
}

void Pipe::Ended(Direction* direction) {
  if (over_) return;
  if (++ended_ == 1) {
    // Only the first failure is told; the second result is dropped.
    if (const cause::Error& err = direction->Err()) {
      const log::Level level = isReadConnResetError(err) ? log::Level::kDebug : log::Level::kError;
      Logf(ctx_, level, "Error while handling TCP connection, %s", err);
    }
    // A clean end of one stream leaves the other direction running (a half-close). A failure
    // (a reset, a failed write) ends the tunnel both ways: the other direction may be waiting for
    // a peer that will never take or send another byte, and would hold both sockets for good.
    if (direction->Clean()) return;
  }
  // Both directions are over, or one failed: nothing of the pipe runs after done.
  over_ = true;
  asio::post(s_->Executor(), std::move(done_));
}

void Pipe::Broken(const std::string& what) {
  if (over_) return;
  over_ = true;
  asio::post(s_->Executor(), std::move(done_));
  try {
    Logf(ctx_, log::Level::kError, "Error while handling TCP connection, %s", what);
  } catch (...) {  // NOLINT(bugprone-empty-catch): the pipe has ended; the line is all that is lost
  }
}

int64_t Pipe::S2CSize() const { return scs_->Count(); }
int64_t Pipe::C2SSize() const { return css_->Count(); }

void Conclude(const macro::ContextPtr& ctx, Digest& digest, WriteCloser* dialled, WriteCloser* accepted,
              const cause::Error& err) {
  auto close = [&ctx](WriteCloser* conn) {
    if (conn == nullptr) return;
    if (auto failed = conn->Close()) Logf(ctx, log::Level::kError, "%s", failed);
  };
  close(dialled);
  if (err) {
    if (!IsEof(err)) Logf(ctx, log::Level::kError, "%s", err);
    digest.YN.assign(1, 'N');  // not = "N": GCC 12 warns falsely (-Wrestrict) on that
  }
  digest.Print(ctx);
  close(accepted);
}

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Digest Digest::Begin(const WriteCloser& accepted) {
  Digest d;
  d.Timestamp = UnixMillis();
  d.S2CAddrX = accepted.RemoteAddr();
  d.S2CAddrY = accepted.LocalAddr();
  return d;
}

void Digest::Print(const macro::ContextPtr& ctx) const {
  Logf(ctx, log::Level::kInfo, "digest,%s,%s,%s,%s,%dms,%d,%d,%s,%s", S2CAddrX, S2CAddrY, C2SAddrX, C2SAddrY,
       UnixMillis() - Timestamp, S2CSize, C2SSize, YN, cause::LogText(SNI));
}

}  // namespace mesh::boost
