// The reason of a caught exception and the stack trace of the calling thread.
#include "mesh/log/crash.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>

#include "mesh/cause/error.h"
#include "mesh/cause/format.h"

namespace mesh::log {

std::string AbortReason() {
  std::exception_ptr e = std::current_exception();
  if (!e) return "unknown exception";
  try {
    // Rethrowing is what lets the catch clauses below sort the exception by type; each one returns
    // a copy of the text, so nothing points into the exception afterwards.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const cause::Error& err) {
    return err ? err.Text() : "<nil>";
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "<nil>";
  } catch (...) {
    return "unknown exception";
  }
}

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  // The names come as one allocated block, so a single free releases them all; when it is null,
  // each frame is printed as its address instead.
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (i) out += '\n';
    out += names ? names[i] : cause::Sprintf("%p", frames[i]);
  }
  std::free(names);
  return out;
}

}  // namespace mesh::log
