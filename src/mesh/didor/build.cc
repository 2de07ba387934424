// The build values that the built-in version service reports.
#include "mesh/didor/build.h"

#ifndef MESH_COMMIT_ID
// The fallback applies only when the build does not define the macro. A definition must expand to
// a quoted string literal, because CommitID returns it as it stands.
#define MESH_COMMIT_ID "00000000"
#endif

namespace mesh::didor {

// The view points into a literal with static storage, so callers may keep it.
std::string_view CommitID() { return MESH_COMMIT_ID; }

std::string_view OS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

// The first matching branch wins; a 32-bit RISC-V target fails the width test and reports
// "unknown".
std::string_view Arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

}  // namespace mesh::didor
