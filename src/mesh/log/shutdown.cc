// The process's shutdown callbacks and the watch of the stop signals.
#include "mesh/log/shutdown.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "mesh/log/crash.h"
#include "mesh/log/log.h"

namespace mesh::log {
namespace {

struct Shutdown {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ShutdownCallback> callbacks;
  enum class State { kIdle, kRunning, kDone } state = State::kIdle;
  std::thread::id runner;
  int status = 0;
};

Shutdown& TheShutdown() {
  static Shutdown* s = new Shutdown();
  return *s;
}

// Whether the first interrupt has been received, for AwaitInterrupt.
struct Interrupt {
  std::mutex mu;
  std::condition_variable cv;
  bool received = false;
};

Interrupt& TheInterrupt() {
  static Interrupt* i = new Interrupt();
  return *i;
}

constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

// Runs the callbacks for sig_name in a task of its own, then ends the process with their status.
void StopInTask(std::string sig_name) {
  auto run = [name = std::move(sig_name)] {
    int status = 4;
    try {
      status = ExecuteShutdownCallbacks(name);
    } catch (...) {
      // Only the logging of a failure can get here; the process still ends.
    }
    Exit(status);
  };
  try {
    std::thread(run).detach();
  } catch (...) {
    run();  // no thread to be had: run here
  }
}

void Watch(sigset_t set) {
  int interrupts = 0;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    try {
      Debug0("signal %s received!", SignalName(sig));
    } catch (...) {
      // The watcher goes on whatever the logging did: without it no signal could stop the process.
    }
    switch (sig) {
      case SIGINT:
        if (++interrupts > 1) Exit(2);
        {
          Interrupt& i = TheInterrupt();
          std::lock_guard l(i.mu);
          i.received = true;
        }
        TheInterrupt().cv.notify_all();
        StopInTask("SIGINT");
        break;
      case SIGTERM:
        StopInTask("SIGTERM");
        break;
      case SIGQUIT:
        Exit(0);
      default:
        break;
    }
  }
}

}  // namespace

void AddProcessShutdownHook(ShutdownCallback callback) {
  Shutdown& s = TheShutdown();
  std::lock_guard l(s.mu);
  s.callbacks.push_back(std::move(callback));
}

int ExecuteShutdownCallbacks(std::string_view signal_name) {
  Shutdown& s = TheShutdown();
  std::vector<ShutdownCallback> callbacks;
  {
    std::unique_lock l(s.mu);
    if (s.state == Shutdown::State::kRunning) {
      // A callback that asks for the run it is part of cannot wait for it.
      if (s.runner == std::this_thread::get_id()) return 0;
      s.cv.wait(l, [&] { return s.state == Shutdown::State::kDone; });
    }
    if (s.state == Shutdown::State::kDone) return s.status;
    s.state = Shutdown::State::kRunning;
    s.runner = std::this_thread::get_id();
    callbacks = s.callbacks;
  }
  std::vector<cause::Error> failures;
  for (const auto& callback : callbacks) {
    try {
      if (cause::Error err = callback()) failures.push_back(err);
    } catch (...) {
      // A callback that throws has failed; the ones after it still run.
      std::string reason = AbortReason();
      try {
        Error0("panic %v\n%s", reason, StackTrace());
      } catch (...) {
      }
      failures.push_back(cause::Errorf("%v", reason));
    }
  }
  for (const auto& err : failures) {
    try {
      Error0(" %s shutdown: %v", signal_name, err);
    } catch (...) {
    }
  }
  int status = failures.empty() ? 0 : 4;
  {
    std::lock_guard l(s.mu);
    s.status = status;
    s.state = Shutdown::State::kDone;
  }
  s.cv.notify_all();
  return status;
}

void StartSignalWatchers() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kWatched) sigaddset(&set, sig);
    // Blocked first, so that no signal arriving meanwhile meets its default action.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (int sig : kWatched) {
      // A background job of a non-interactive shell starts with SIGINT and SIGQUIT ignored, and
      // sigwait never sees an ignored signal.
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    std::thread(Watch, set).detach();
  });
}

void AwaitInterrupt() {
  Interrupt& i = TheInterrupt();
  std::unique_lock l(i.mu);
  i.cv.wait(l, [&] { return i.received; });
}

bool Interrupted() {
  Interrupt& i = TheInterrupt();
  std::lock_guard l(i.mu);
  return i.received;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace mesh::log
