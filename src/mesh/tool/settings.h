// The settings of the mesh client and the values that describe this host.
//
// Settings come from environment variables: the first of a setting's key forms that is set and
// not empty, tried in a fixed order, else its default (mesh/macro/env.h holds the raw readers).
// Each setting is a lazy value computed at its first use. A computed value that is not empty is
// kept for the life of the process; an empty one (empty text, empty list) is computed again at
// the next use. Some keep an empty value too (`TCP`, `Proxy`, `SPA`); `CRuntime` is read at every
// use. The host values (`IP`, `IPHex`, `Host`, `AvailablePort`, `InstanceId`) follow the same rule.
//
// Settings are read through the free functions below, which use the one process-wide `Settings`.
// A `Settings` object of its own starts with nothing computed (tests build fresh ones).
//
// Thread-safe: any task may read any setting at any time. When a first use happens in several
// tasks at once, the computation may run more than once, but every reader sees the one kept value.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/macro/once.h"
#include "mesh/tool/addr.h"

namespace mesh::tool {

// The default port of every mesh address.
inline constexpr int64_t Port = 7304;
// The default port of this process's runtime address.
inline constexpr int64_t MPCPort = 8864;
// The port of the probe address when its setting names none.
inline constexpr int64_t ProbePort = 80;

// The tunnel targets: target name to the local service address.
using TargetMap = std::map<std::string, Addr>;

class Settings {
 public:
  Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // This process's mesh name. Default "mesh". Kept.
  std::string Name();
  // This process's runtime address; the transports listen on its port and the next. Default
  // IP and AvailablePort joined by ":"; port MPCPort when the text has no valid port (a set text
  // without one is noted as refused). Kept.
  Addr Runtime();
  // The mesh servers that calls go to. Default "127.0.0.1"; items without a port get Port. Kept.
  Addrs& Address();
  // Direct routes: comma-separated pairs of a match and an address joined by "=". Kept when not
  // empty.
  std::string Direct();
  // The subset and the group of this node, sent with registrations. Kept when not empty.
  std::string Subset();
  std::string MGroup();
  // Kept when not empty.
  std::string MASK();
  // The empty Addr when unset; port Port by default. Kept, also when empty.
  Addr Proxy();
  // Comma-separated addresses, blank items skipped, port Port by default. Kept when not empty.
  std::vector<Addr> MDC();
  // Its own keys, else the runtime keys; port Port by default. Kept, also when empty.
  Addr SPA();
  // The local services that the sidecar tunnels. An item without "=" is skipped; one whose URL
  // does not parse is logged ("Parse %s, %s", warn level) and skipped. A set text with items
  // skipped is noted as refused, with the targets taken. Kept, also when empty.
  const TargetMap& TCP();
  // The address that the metadata registration announces: its keys, else the host and port of
  // Runtime joined by ":". Read at every use.
  std::string CRuntime();
  // The mesh domain that ends every URN text. Default "mesh.internal". Kept.
  std::string MeshDomain();
  // The public address to which a UDP connect learns the local address. Default "8.8.8.8",
  // port ProbePort when the text names none. Kept.
  Addr Probe();

  // The local IPv4 address in dotted decimal form, learned by a UDP connect to the probe address
  // (no packet is sent); "127.0.0.1" when that fails (logged at error level). Kept.
  std::string IP();
  // IP for a caller that may not log yet: a failure's line is appended to failures instead of
  // logged (the caller logs it later); the address is kept all the same.
  std::string IP(std::vector<std::string>& failures);
  // IP as eight upper-case hexadecimal digits: 127.0.0.1 gives 7F000001. Kept.
  std::string IPHex();
  // The host name the system reports; empty (and logged at error level) when it gives none. Kept
  // when not empty.
  std::string Host();
  // A free TCP port in decimal, from a listen on port 0 of every interface; "8864" when none is
  // obtained (logged at error level). Kept.
  std::string AvailablePort();
  // A free TCP port as AvailablePort finds it, computed afresh and not kept.
  std::string NewAvailablePort();
  // One trace id drawn at the first use: the identity of this process instance. Kept.
  std::string InstanceId();

 private:
  using AddrPtr = std::shared_ptr<const Addr>;

  macro::Once<std::string> name_;
  macro::Once<AddrPtr> runtime_;
  macro::Once<std::shared_ptr<Addrs>> address_;
  macro::Once<std::string> direct_;
  macro::Once<std::string> subset_;
  macro::Once<std::string> mgroup_;
  macro::Once<std::string> mask_;
  macro::Once<AddrPtr> proxy_;
  macro::Once<std::shared_ptr<const std::vector<Addr>>> mdc_;  // absent while empty
  macro::Once<AddrPtr> spa_;
  macro::Once<std::shared_ptr<const TargetMap>> tcp_;
  macro::Once<std::string> mesh_domain_;
  macro::Once<AddrPtr> probe_;
  macro::Once<std::string> ip_;
  macro::Once<std::string> ip_hex_;
  macro::Once<std::string> host_;
  macro::Once<std::string> available_port_;
  macro::Once<std::string> instance_id_;
};

// The process-wide settings: made on first use, never destroyed.
Settings& ProcessSettings();

// Raw texts of the settings this folder adds to those of mesh/macro/env.h.
std::string RawMeshDomain();
std::string RawProbe();

// The tunnel targets of a raw text (see Settings::TCP); skipped, when given, gets the number of
// items left out.
TargetMap ParseTargets(std::string_view text, size_t* skipped = nullptr);
// An IPv4 address in dotted form as eight upper-case hexadecimal digits, two per part; a part
// that is not a number counts as 0.
std::string IPHexOf(std::string_view ip);

// Settings read at every use, never kept.
//
// The home directory: "MESH_HOME" when set and not empty, else the user's home directory as the
// system reports it ($HOME, else the password database); empty when neither gives one.
std::string Home();
// The system clock period: "MESH_SYSTEM_CLOCK" (this key form only) in whole seconds; one second
// when unset, not a whole decimal number, zero or negative (noted as refused).
std::chrono::seconds SystemClockPeriod();
// The node version: the variable named by the mesh name and "_version", in upper case ("mesh"
// reads MESH_VERSION); build_version when unset or empty.
std::string NodeVersion(std::string_view name, std::string_view build_version);

inline std::string Name() { return ProcessSettings().Name(); }
inline Addr Runtime() { return ProcessSettings().Runtime(); }
inline Addrs& Address() { return ProcessSettings().Address(); }
inline std::string Direct() { return ProcessSettings().Direct(); }
inline std::string Subset() { return ProcessSettings().Subset(); }
inline std::string MGroup() { return ProcessSettings().MGroup(); }
inline std::string MASK() { return ProcessSettings().MASK(); }
inline Addr Proxy() { return ProcessSettings().Proxy(); }
inline std::vector<Addr> MDC() { return ProcessSettings().MDC(); }
inline Addr SPA() { return ProcessSettings().SPA(); }
inline const TargetMap& TCP() { return ProcessSettings().TCP(); }
inline std::string CRuntime() { return ProcessSettings().CRuntime(); }
inline std::string MeshDomain() { return ProcessSettings().MeshDomain(); }
inline Addr Probe() { return ProcessSettings().Probe(); }
inline std::string IP() { return ProcessSettings().IP(); }
inline std::string IP(std::vector<std::string>& failures) { return ProcessSettings().IP(failures); }
inline std::string IPHex() { return ProcessSettings().IPHex(); }
inline std::string Host() { return ProcessSettings().Host(); }
inline std::string AvailablePort() { return ProcessSettings().AvailablePort(); }
inline std::string NewAvailablePort() { return ProcessSettings().NewAvailablePort(); }
inline std::string InstanceId() { return ProcessSettings().InstanceId(); }

}  // namespace mesh::tool
