// The process's shutdown callbacks and the watch of the stop signals.
//
// Components append callbacks as they start; the first interrupt or terminate signal runs them
// once, in registration order, and the process then ends with status 4 when one failed, else 0. A
// second interrupt ends the process at once with status 2, a quit signal at once with status 0
// (no callbacks). Hang-up and the two user signals are only logged (at debug level, as every
// signal is: "signal %s received!"). The process always ends through _exit, so static destructors
// never run under live threads.
//
// Signals are received by one watcher thread with sigwait; no work happens in a signal handler.
// SIGPIPE is ignored.
//
// Thread-safe: registration and the snapshot taken by a run share one lock, which is not held
// while callbacks run (a callback may register another; it is not run).
#pragma once

#include <csignal>
#include <functional>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"

namespace mesh::log {

// A shutdown callback: an empty error on success.
using ShutdownCallback = std::function<cause::Error()>;

// Appends callback to the process's list.
void AddProcessShutdownHook(ShutdownCallback callback);

// Runs the list once, in registration order, in the calling task, and gives the exit status:
// 4 when a callback failed (returned an error or threw), else 0. Each failure is logged after the
// last callback at error level as " %s shutdown: %v" with signal_name. A call while the run is
// going on waits for it; that call and every later one give the status of the run.
int ExecuteShutdownCallbacks(std::string_view signal_name);

// Starts the signal watcher: resets the dispositions of SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1
// and SIGUSR2 to the default, blocks them in the calling thread (and so in every thread started
// from it later), ignores SIGPIPE and starts the thread that waits for them. Runs once.
// REQUIRES: no other thread has been started yet (the logger's writer included), so that every
// thread blocks the watched signals: the process's entry point calls it first.
void StartSignalWatchers();

// Blocks the caller until the watcher has received the first interrupt (at once after it). For a
// component that stops its own work on an interrupt, beside the shutdown callbacks.
void AwaitInterrupt();
// Whether the watcher has received an interrupt. The flag is set before the shutdown callbacks of
// the interrupt run, so a callback can tell an interrupt from a terminate signal.
bool Interrupted();

// "interrupt", "terminated", "hangup", "quit", "user defined signal 1", "user defined signal 2";
// "signal N" for any other.
std::string SignalName(int signal);

}  // namespace mesh::log
