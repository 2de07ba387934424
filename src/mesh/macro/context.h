// The call context: what every mesh operation receives first.
//
// The call core implements it; this header declares the interface so that every layer can name
// it. A context carries the trace and span identifiers of the call and the moment the trace began.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace mesh::macro {

class Context {
 public:
  static constexpr std::string_view kTypeName = "mpc.Context";
  virtual ~Context() = default;
  virtual std::string GetSpanId() const = 0;
  // Unix milliseconds of the start of the trace.
  virtual int64_t GetTimestamp() const = 0;
  virtual std::string GetTraceId() const = 0;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace mesh::macro
