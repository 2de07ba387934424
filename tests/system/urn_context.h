// Test support of the local system services: call contexts on a URN of a given service name and
// codec code.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "../didor/fake_context.h"
#include "mesh/types/urn.h"

namespace mesh::system::testing {

// The URN text of the service name, with the codec code in its flag.
inline std::string UrnOf(const std::string& name, const std::string& codec = "00") {
  types::URN urn;
  urn.NodeId = "lx0000000000000";
  urn.Flag.V = "00";
  urn.Flag.Proto = "01";
  urn.Flag.Codec = codec;
  urn.Flag.Version = "1.6.0";
  urn.Flag.Address = "127.0.0.1";
  urn.Flag.Port = "7304";
  urn.Name = name;
  return urn.String();
}

// A call context whose URN is that text.
inline std::shared_ptr<didor::FakeContext> CallOn(std::string urn) {
  auto ctx = std::make_shared<didor::FakeContext>();
  ctx->trace_id = "7F000001123456789";
  ctx->span_id = "0";
  ctx->urn = std::move(urn);
  return ctx;
}

// Sets (or unsets, with nullopt) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace mesh::system::testing
