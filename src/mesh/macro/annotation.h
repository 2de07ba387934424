// Annotations: how providers, remote references, published services and event bindings describe
// themselves. They live in memory only and are never encoded.
//
// Thread-safe: annotations are built once and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mesh::macro {

class SPI;

// How a provider of an extension interface is filed and found.
struct Att {
  std::string Name;
  std::string Pattern;
  int64_t Priority = 0;
  bool Prototype = false;
  std::vector<std::string> Alias;
  // Makes a fresh provider; required when Prototype is set.
  std::function<std::shared_ptr<SPI>()> Constructor;

  // The record's identity as "0x" and hexadecimal digits.
  std::string String() const;
};

// A remote service that a client-side operation calls.
struct Rtt {
  std::string Name;
  std::string Version;
  std::string Proto;
  std::string Codec;
  int64_t Flags = 0;
  int64_t Timeout = 0;
  int64_t Retries = 0;
  std::string Node;
  std::string Inst;
  std::string Zone;
  std::string Cluster;
  std::string Cell;
  std::string Group;
  std::string Address;

  // "Name.Version".
  std::string String() const { return Name + "." + Version; }
};

// A service that this node publishes. Timeout is in nanoseconds.
struct Stt {
  std::string Name;
  std::string Version;
  std::string Proto;
  std::string Codec;
  int64_t Flags = 0;
  int64_t Timeout = 0;
};

// An event topic that a listener or operation is bound to. Timeout is in nanoseconds.
struct Btt {
  std::string Topic;
  std::string Code;
  std::string Version;
  std::string Proto;
  std::string Codec;
  int64_t Flags = 0;
  int64_t Timeout = 0;
};

// Every provider: yields a fresh annotation at each call.
class SPI {
 public:
  virtual ~SPI() = default;
  virtual std::shared_ptr<macro::Att> Att() const = 0;
};

// Anything that yields a reference annotation.
class MPI {
 public:
  virtual ~MPI() = default;
  virtual std::shared_ptr<macro::Rtt> Rtt() const = 0;
};

// Anything that yields a service annotation.
class MPS {
 public:
  virtual ~MPS() = default;
  virtual std::shared_ptr<macro::Stt> Stt() const = 0;
};

// Anything that yields an event binding.
class Binding {
 public:
  virtual ~Binding() = default;
  virtual std::shared_ptr<macro::Btt> Btt() const = 0;
};

// The references that a dynamic service stands for.
class ServiceInspector {
 public:
  virtual ~ServiceInspector() = default;
  virtual std::vector<std::shared_ptr<MPI>> Inspect() const = 0;
};

// Holders that give back the annotation they hold.
class SPIAnnotation final : public SPI {
 public:
  explicit SPIAnnotation(std::shared_ptr<macro::Att> a) : Attribute(std::move(a)) {}
  std::shared_ptr<macro::Att> Att() const override { return Attribute; }
  std::shared_ptr<macro::Att> Attribute;
};

class MPIAnnotation final : public MPI {
 public:
  explicit MPIAnnotation(std::shared_ptr<macro::Rtt> r) : Meta(std::move(r)) {}
  std::shared_ptr<macro::Rtt> Rtt() const override { return Meta; }
  std::shared_ptr<macro::Rtt> Meta;
};

class MPSAnnotation final : public MPS {
 public:
  explicit MPSAnnotation(std::shared_ptr<macro::Stt> s) : Meta(std::move(s)) {}
  std::shared_ptr<macro::Stt> Stt() const override { return Meta; }
  // The holder's identity as "0x" and hexadecimal digits.
  std::string String() const;
  std::shared_ptr<macro::Stt> Meta;
};

class BindingAnnotation final : public Binding {
 public:
  explicit BindingAnnotation(std::shared_ptr<macro::Btt> b) : Binding(std::move(b)) {}
  std::shared_ptr<macro::Btt> Btt() const override { return Binding; }
  std::shared_ptr<macro::Btt> Binding;
};

// The fixed bindings: the metadata registration event, the system clock event and the sidecar's
// registration event.
const Btt& MetadataRegistrationEvent();  // "mesh.registry.event.metadata" / "*"
const Btt& SystemClockEvent();           // "mesh.schedule.system.clock" / "*"
const Btt& TCPRegisterEvent();           // "mesh.tcp.register" / ""

}  // namespace mesh::macro
