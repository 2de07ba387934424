// What a thread keeps from call to call: a value of T for each thread, made on the thread's first
// call.
//
// ThreadKept gives null once the calling thread's own objects are destroyed. They go first on the
// way out: before the handlers of the process's exit run (which still write the last log lines)
// and before a thread's later destructors, and code reached from those may still call in. A caller
// that gets null does its work without what it would have kept.
//
// Thread-safe: no lock is taken, since each thread reaches only its own value; a pointer it gets
// is for that thread alone (the value goes with the thread) and must not be handed to another.
#pragma once

namespace mesh::dsa {

template <class T>
T* ThreadKept() {
  thread_local bool gone = false;  // nothing to destroy, so it stays readable to the thread's end
  struct Holder {
    T value{};
    ~Holder() { gone = true; }
  };
  if (gone) return nullptr;
  thread_local Holder holder;
  return &holder.value;
}

}  // namespace mesh::dsa
