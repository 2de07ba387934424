// The shutdown callbacks and the signal watcher, each case in a child process of its own.
#include "mesh/log/shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "mesh/log/log.h"
#include "mesh/log/zero.h"
#include "mesh/macro/env.h"
#include "testing.h"

namespace mesh::log {
namespace {

using testing::ChildResult;

// Writes text on standard output at once (the callbacks' own trace).
void Say(std::string_view text) { (void)::write(STDOUT_FILENO, text.data(), text.size()); }

// Waits (a generous minute) for the process to be ended by another thread; 98 says it never was.
[[noreturn]] void AwaitEnd() {
  for (int i = 0; i < 600; ++i) ::usleep(100 * 1000);
  ::_exit(98);
}

class ShutdownTest : public ::testing::Test {
 protected:
  // Runs body in a child whose process logger writes console lines without colour to standard
  // output and to a file in the test's directory, after the signal watchers and the logging layer
  // have started.
  // The child's log file is log_, a new one for every child.
  ChildResult Run(const std::function<void()>& body) {
    const std::string dir = dir_.path();
    log_ = dir + "/child-" + std::to_string(++children_) + ".log";
    return testing::RunChild([&, dir] {
      setenv("MESH_LOG", log_.c_str(), 1);
      macro::SetMode(macro::NoStdColor);
      ZeroEnv env;
      env.system_log_dir = dir + "/sys";
      env.home = [dir] { return dir + "/home"; };
      SetProcessLoggerEnvForTest(std::move(env));
      StartSignalWatchers();
      Init();
      body();
    });
  }
  testing::TempDir dir_;
  std::string log_;
  int children_ = 0;
};

// Waits (in a child) up to 15 s until its log file holds text; whether it did.
bool Logged(const std::string& log, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (testing::ReadFile(log).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(2 * 1000);
  }
  return true;
}

// The structured lines of a child's output (the plain start-up lines left out).
std::string Structured(const std::string& out) {
  std::string rest;
  size_t i = 0;
  while (i < out.size()) {
    size_t nl = out.find('\n', i);
    size_t end = nl == std::string::npos ? out.size() : nl + 1;
    if (out.compare(i, 7, "[mesh] ") != 0) rest += out.substr(i, end - i);
    i = end;
  }
  return rest;
}

TEST_F(ShutdownTest, RunsOnceInOrderAndReportsFailuresAfterTheLast) {
  auto r = Run([] {
    AddProcessShutdownHook([] {
      Say("one\n");
      return cause::Error();
    });
    AddProcessShutdownHook([] {
      Say("two\n");
      return cause::Errorf("second failed");
    });
    AddProcessShutdownHook([] {
      Say("three\n");
      return cause::Error();
    });
    int first = ExecuteShutdownCallbacks("SIGX");
    int again = ExecuteShutdownCallbacks("SIGY");
    Say(cause::Sprintf("status %d %d\n", first, again));
    _exit(0);
  });
  ASSERT_TRUE(r.exited) << r.out << r.err;
  EXPECT_EQ(r.status, 0);
  const std::string lines = Structured(r.out);
  EXPECT_EQ(lines.substr(0, 14), "one\ntwo\nthree\n");
  EXPECT_NE(lines.find(" ERROR  SIGX shutdown: second failed:shutdown_test.cc:"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("SIGY"), std::string::npos);
  // Every call after the run gives the run's status.
  EXPECT_NE(lines.find("status 4 4\n"), std::string::npos) << lines;
}

TEST_F(ShutdownTest, ThrowingCallbackFailsAndTheRestStillRun) {
  auto r = Run([] {
    AddProcessShutdownHook([]() -> cause::Error { throw std::runtime_error("boom"); });
    AddProcessShutdownHook([] {
      Say("after\n");
      return cause::Error();
    });
    ::kill(::getpid(), SIGTERM);
    AwaitEnd();
  });
  ASSERT_TRUE(r.exited) << r.out << r.err;
  EXPECT_EQ(r.status, 4);
  const std::string lines = Structured(r.out);
  EXPECT_NE(lines.find(" ERROR panic boom\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("after\n"), std::string::npos);
  EXPECT_NE(lines.find(" ERROR  SIGTERM shutdown: boom:"), std::string::npos) << lines;
}

TEST_F(ShutdownTest, SignalsEndTheProcessWithTheirStatus) {
  struct Case {
    int signal;
    bool failing;  // whether the registered callback fails
    int status;
    bool callbacks_run;
  };
  const Case cases[] = {
      {SIGTERM, false, 0, true}, {SIGTERM, true, 4, true},   {SIGINT, false, 0, true},
      {SIGINT, true, 4, true},   {SIGQUIT, false, 0, false}, {SIGQUIT, true, 0, false},
  };
  for (const auto& c : cases) {
    auto r = Run([&] {
      AddProcessShutdownHook([&] {
        Say("callback ran\n");
        return c.failing ? cause::Errorf("no") : cause::Error();
      });
      ::kill(::getpid(), c.signal);
      AwaitEnd();
    });
    SCOPED_TRACE(SignalName(c.signal) + (c.failing ? " failing" : ""));
    ASSERT_TRUE(r.exited) << r.out << r.err;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.find("callback ran") != std::string::npos, c.callbacks_run);
  }
}

TEST_F(ShutdownTest, TerminateWithoutCallbacksLogsNothingAtInfo) {
  auto r = Run([] {
    ::kill(::getpid(), SIGTERM);
    AwaitEnd();
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Structured(r.out), "");
}

TEST_F(ShutdownTest, SecondInterruptEndsAtOnceWithStatusTwo) {
  auto r = Run([] {
    AddProcessShutdownHook([] {
      Say("slow\n");
      ::kill(::getpid(), SIGINT);
      ::sleep(10);
      return cause::Error();
    });
    AddProcessShutdownHook([] {
      Say("never\n");
      return cause::Error();
    });
    ::kill(::getpid(), SIGINT);
    AwaitEnd();
  });
  ASSERT_TRUE(r.exited) << r.out << r.err;
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("slow\n"), std::string::npos);
  EXPECT_EQ(r.out.find("never"), std::string::npos);
}

TEST_F(ShutdownTest, TerminateDuringAFailedInterruptRunGivesThatRunsStatus) {
  // Both the interrupt's task and the terminate's end the process; either way the status is the
  // run's. (ConcurrentCallersWaitForTheOneRun pins the waiting call's result itself.)
  auto r = Run([this] {
    SetLevel(Level::kDebug);
    AddProcessShutdownHook([log = log_] {
      ::kill(::getpid(), SIGTERM);
      // The terminate arrives while this run goes on, and waits for it.
      if (!Logged(log, " DEBUG signal terminated received! ")) Say("terminate not seen\n");
      return cause::Errorf("failed");
    });
    ::kill(::getpid(), SIGINT);
    AwaitEnd();
  });
  ASSERT_TRUE(r.exited) << r.out << r.err;
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out.find("terminate not seen"), std::string::npos) << r.out;
}

TEST_F(ShutdownTest, HangupAndUserSignalsOnlyLog) {
  const std::pair<int, std::string_view> cases[] = {
      {SIGHUP, "hangup"}, {SIGUSR1, "user defined signal 1"}, {SIGUSR2, "user defined signal 2"}};
  // At info level nothing is written. The terminate sent after them is taken after them (signals
  // that wait together are taken lowest number first) and ends the process.
  auto quiet = Run([&cases] {
    AddProcessShutdownHook([] {
      Say("callback ran\n");
      return cause::Error();
    });
    for (const auto& [sig, name] : cases) ::kill(::getpid(), sig);
    ::kill(::getpid(), SIGTERM);
    AwaitEnd();
  });
  ASSERT_TRUE(quiet.exited) << quiet.out << quiet.err;
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(Structured(quiet.out).find("received!"), std::string::npos) << quiet.out;
  ASSERT_NE(quiet.out.find("callback ran"), std::string::npos);
  EXPECT_EQ(quiet.out.find("callback ran"), quiet.out.rfind("callback ran"));  // the terminate's run

  // At debug level each is written once, and the process goes on without running the callbacks.
  for (const auto& [sig, name] : cases) {
    const std::string line = " DEBUG signal " + std::string(name) + " received! ";
    auto r = Run([this, sig = sig, &line] {
      SetLevel(Level::kDebug);
      AddProcessShutdownHook([] {
        Say("callback ran\n");
        return cause::Error();
      });
      ::kill(::getpid(), sig);
      if (!Logged(log_, line)) _exit(6);
      _exit(5);
    });
    SCOPED_TRACE(std::string(name));
    ASSERT_TRUE(r.exited) << r.out << r.err;
    EXPECT_EQ(r.status, 5);
    const std::string lines = Structured(r.out);
    EXPECT_NE(lines.find(line), std::string::npos) << lines;
    EXPECT_EQ(lines.find(line), lines.rfind(line));
    EXPECT_EQ(r.out.find("callback ran"), std::string::npos);
  }
}

TEST_F(ShutdownTest, AwaitInterruptReturnsOnTheFirstInterrupt) {
  auto r = Run([] {
    auto waiting = std::make_shared<std::promise<void>>();
    auto woke = std::make_shared<std::promise<void>>();
    auto sent = std::make_shared<std::atomic<bool>>(false);
    std::future<void> is_waiting = waiting->get_future();
    std::shared_future<void> has_woken = woke->get_future().share();
    AddProcessShutdownHook([has_woken] {
      // The process ends after this run: the waiter has its say first.
      if (has_woken.wait_for(std::chrono::seconds(15)) != std::future_status::ready) Say("never woke\n");
      return cause::Error();
    });
    std::thread([waiting, woke, sent] {
      waiting->set_value();
      AwaitInterrupt();
      Say(sent->load() ? "woke\n" : "woke before the interrupt\n");
      woke->set_value();
    }).detach();
    is_waiting.wait();
    sent->store(true);
    ::kill(::getpid(), SIGINT);
    AwaitEnd();
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("woke\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("never woke"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("before the interrupt"), std::string::npos) << r.out;
}

TEST_F(ShutdownTest, InterruptIsLoggedAtDebugToo) {
  auto r = Run([] {
    SetLevel(Level::kDebug);
    ::kill(::getpid(), SIGINT);
    AwaitEnd();
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(" DEBUG signal interrupt received! "), std::string::npos) << r.out;
}

TEST_F(ShutdownTest, InterruptIgnoredByTheParentIsStillCaught) {
  // What a background job of a non-interactive shell inherits. (Linux keeps a blocked signal even
  // when it is ignored; other systems drop it unless the disposition is reset.)
  auto r = testing::RunChild([this] {
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGQUIT, SIG_IGN);
    auto inner = Run([] {
      AddProcessShutdownHook([] {
        Say("callback ran\n");
        return cause::Error();
      });
      ::kill(::getpid(), SIGINT);
      AwaitEnd();
    });
    Say(cause::Sprintf("inner %d %d %s", inner.exited ? 1 : 0, inner.status, inner.out));
    _exit(0);
  });
  EXPECT_NE(r.out.find("inner 1 0 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("callback ran"), std::string::npos);
}

TEST_F(ShutdownTest, BrokenPipeDoesNotEndTheProcess) {
  auto r = Run([] {
    int fds[2];
    if (::pipe(fds) != 0) _exit(97);
    ::close(fds[0]);
    ssize_t n = ::write(fds[1], "x", 1);
    Say(cause::Sprintf("write %d errno %d\n", static_cast<int>(n), errno == EPIPE ? 1 : 0));
    _exit(0);
  });
  ASSERT_TRUE(r.exited) << r.signal;
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("write -1 errno 1"), std::string::npos);
}

TEST_F(ShutdownTest, CallbackAddedDuringTheRunIsNotRun) {
  auto r = Run([] {
    AddProcessShutdownHook([] {
      AddProcessShutdownHook([] {
        Say("late\n");
        return cause::Error();
      });
      return cause::Error();
    });
    Say(cause::Sprintf("status %d\n", ExecuteShutdownCallbacks("SIGTERM")));
    _exit(0);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_NE(r.out.find("status 0\n"), std::string::npos);
  EXPECT_EQ(r.out.find("late"), std::string::npos);
}

TEST_F(ShutdownTest, ConcurrentCallersWaitForTheOneRun) {
  auto r = Run([] {
    AddProcessShutdownHook([] {
      ::usleep(200 * 1000);
      return cause::Errorf("x");
    });
    std::vector<std::thread> threads;
    std::atomic<int> fours{0};
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (ExecuteShutdownCallbacks("SIGTERM") == 4) ++fours;
      });
    }
    for (auto& t : threads) t.join();
    Say(cause::Sprintf("fours %d\n", fours.load()));
    _exit(0);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_NE(r.out.find("fours 4\n"), std::string::npos) << r.out;
  const std::string lines = Structured(r.out);
  EXPECT_EQ(lines.find(" SIGTERM shutdown: "), lines.rfind(" SIGTERM shutdown: "));  // one run
}

TEST(SignalNameTest, Names) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGQUIT), "quit");
  EXPECT_EQ(SignalName(SIGUSR1), "user defined signal 1");
  EXPECT_EQ(SignalName(SIGUSR2), "user defined signal 2");
}

}  // namespace
}  // namespace mesh::log
