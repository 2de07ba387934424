// The helpers of the ways out of a failure: the reason of a caught exception, the stack trace of
// the calling thread and the immediate end of the process.
//
// A component that catches what escaped a callback logs the reason and the trace with its own
// context; a component that must end the process at once ends it through Exit, which writes the
// process logger's buffered lines first. Exit is defined beside that logger (log.cc); the other
// two need nothing of the logging layer.
//
// Thread-safe: every function may be called from any task; AbortReason reads only the calling
// thread's exception being handled.
#pragma once

#include <string>

namespace mesh::log {

// The reason of the exception being handled: what() of a std::exception, the text of a thrown
// error or string, else "unknown exception" (also outside a handler).
std::string AbortReason();

// The stack trace of the calling thread, one frame a line.
std::string StackTrace();

// Ends the process with status once the process logger's buffered lines are written, without
// shutdown callbacks or static destructors.
[[noreturn]] void Exit(int status);

}  // namespace mesh::log
