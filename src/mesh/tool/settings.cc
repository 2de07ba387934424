// The settings of the mesh client and the values that describe this host.
#include "mesh/tool/settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include "mesh/cause/format.h"
#include "mesh/cause/strings.h"
#include "mesh/log/log.h"
#include "mesh/macro/env.h"
#include "mesh/sys/fd.h"
#include "mesh/sys/process.h"
#include "mesh/sys/socket.h"
#include "mesh/tool/id.h"
#include "mesh/tool/random.h"
#include "mesh/tool/util.h"

namespace mesh::tool {
namespace {

constexpr std::string_view kLoopback = "127.0.0.1";

// The text of the platform's failure of op.
std::string SysText(std::string_view op, int errnum) {
  return cause::Sprintf("%s: %s", op, cause::ErrnoText(errnum));
}

// Closes a socket; a failure is logged at error level.
void CloseLogged(int fd) {
  if (const int err = sys::Close(fd)) log::Error0("%s", SysText("close", err));
}

// The local address that a UDP connect to probe picks; "127.0.0.1" when that fails. Each failure
// is appended to failures as the text of its error line, for the caller to log.
std::string LocalIP(const Addr& probe, std::vector<std::string>& failures) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(probe.Port));
  // The range is checked on the full number, because the cast above wraps: port 70000 would become
  // 4464. inet_pton accepts only a dotted IPv4 literal, so a probe given as a host name ends here
  // too.
  if (probe.Port <= 0 || probe.Port > 65535 || ::inet_pton(AF_INET, probe.Host.c_str(), &to.sin_addr) != 1) {
    failures.push_back(cause::Sprintf("dial udp %s: not an IPv4 address and port", probe.String()));
    return std::string(kLoopback);
  }
  const int fd = sys::NewSocket(AF_INET, SOCK_DGRAM, false);
  if (fd < 0) {
    failures.push_back(SysText("socket", errno));
    return std::string(kLoopback);
  }
  // Close failures join the caller's list instead of being logged here, and they do not change the
  // address returned.
  const auto close_fd = [&] {
    if (const int err = sys::Close(fd)) failures.push_back(SysText("close", err));
  };
  // A UDP connect only picks the route and the local address: it sends nothing and never waits.
  if (const int err = sys::Connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to)) {
    failures.push_back(SysText(cause::Sprintf("dial udp %s", probe.String()), err));
    close_fd();
    return std::string(kLoopback);
  }
  // The address must be read before the socket is closed; its own error is looked at only
  // afterwards, so that the descriptor is closed on both outcomes.
  const sys::Sys<sys::SocketAddress> local = sys::LocalAddress(fd);
  close_fd();
  if (local.err) {
    failures.push_back(SysText("getsockname", local.err));
    return std::string(kLoopback);
  }
  return sys::HostText(local.value.storage);
}

// Listens on port 0 of every interface (both families where the host has IPv6) and gives the
// port that the system chose.
std::string FreePort() {
  int fd = sys::NewSocket(AF_INET6, SOCK_STREAM, false);
  // Starts as failed, so a host that gives no IPv6 socket goes the same way as one whose IPv6 bind
  // fails: on to IPv4.
  int bound = -1;
  if (fd >= 0) {
    bound = sys::BindAnyPort(fd, AF_INET6);
    // The IPv6 descriptor is closed here because fd is about to be overwritten by the IPv4 one.
    if (bound != 0) CloseLogged(fd);
  }
  if (bound != 0) {
    fd = sys::NewSocket(AF_INET, SOCK_STREAM, false);
    if (fd < 0) {
      log::Error0("%s", SysText("listen tcp :0", errno));
      // With no socket at all there is nothing to close, so this path returns the fixed MPCPort
      // directly.
      return std::to_string(MPCPort);
    }
    bound = sys::BindAnyPort(fd, AF_INET);
  }
  // From here err holds the first failure and each later step runs only while it is 0. One block
  // below can then log and close for bind, listen and address lookup alike.
  int err = bound != 0 ? errno : 0;
  if (err == 0 && ::listen(fd, 1) != 0) err = errno;
  sys::Sys<sys::SocketAddress> local;
  if (err == 0) {
    local = sys::LocalAddress(fd);
    err = local.err;
  }
  if (err != 0) {
    log::Error0("%s", SysText("listen tcp :0", err));
    CloseLogged(fd);
    return std::to_string(MPCPort);
  }
  // The socket is closed before the number is returned so that the caller can bind the port
  // itself; nothing holds the port from then on.
  CloseLogged(fd);
  return std::to_string(sys::PortOf(local.value.storage));
}

// A failure is logged but not replaced by a default: the caller gets whatever value came with it.
std::string HostName() {
  const sys::Sys<std::string> name = sys::HostName();
  if (name.err) log::Error0("%s", SysText("gethostname", name.err));
  return name.value;
}

}  // namespace

std::string RawMeshDomain() {
  return macro::Env("mesh.internal", {"MESH_DOMAIN", "MESH-DOMAIN", "MESH.DOMAIN", "mesh_domain",
                                      "mesh-domain", "mesh.domain"});
}

std::string RawProbe() {
  return macro::Env("8.8.8.8",
                    {"MESH_PROBE", "MESH-PROBE", "MESH.PROBE", "mesh_probe", "mesh-probe", "mesh.probe"});
}

TargetMap ParseTargets(std::string_view text, size_t* skipped) {
  TargetMap targets;
  size_t left_out = 0;
  for (std::string_view item : cause::Split(text, ',')) {
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      ++left_out;
      continue;
    }
    std::string_view url_text = item.substr(eq + 1);
    url_text = url_text.substr(0, url_text.find('='));
    auto url = boost::urls::parse_uri_reference(url_text);
    std::string failure;
    if (!url) {
      failure = url.error().message();
    } else if (url->has_authority() && !url->encoded_path().empty() &&
               !url->encoded_path().starts_with("/")) {
      // What follows the host is neither a port nor a path: the port is not a number.
      const std::string_view host_and_port = url->encoded_host_and_port();
      // Rebuilds the text after the host for the message. When the host and port part is "host:"
      // and the path is "abc", cutting off "host" leaves ":", and the message names ":abc".
      failure = cause::Sprintf(
          "invalid port %q after host",
          std::string(host_and_port.substr(url->encoded_host().size())) + std::string(url->encoded_path()));
    }
    if (!failure.empty()) {
      log::Warn0("Parse %s, %s", item, cause::Sprintf("parse %q: %s", url_text, failure));
      ++left_out;
      continue;
    }
    Addr addr;
    addr.Schema = std::string(url->scheme());
    addr.Host = std::string(url->encoded_host_and_port());
    addr.Port = Int64(url->port());
    // The name is the text before the first '=', taken untrimmed. When a name occurs twice, the
    // later item replaces the earlier one.
    targets.insert_or_assign(std::string(item.substr(0, eq)), std::move(addr));
  }
  if (skipped != nullptr) *skipped = left_out;
  return targets;
}

std::string IPHexOf(std::string_view ip) {
  std::string hex;
  for (std::string_view part : cause::Split(ip, '.')) {
    int64_t n = 0;
    // A part that is not a number counts as 0 instead of failing the whole text.
    if (!macro::ParseInt64(part, &n)) n = 0;
    hex += Padding(cause::Sprintf("%X", n), 2, "0");
  }
  return hex;
}

// An empty variable counts as unset, so the search moves on from MESH_HOME to HOME and then to the
// user's home as the system gives it.
std::string Home() {
  std::string home = macro::Env("", {"MESH_HOME"});
  if (!home.empty()) return home;
  home = macro::Env("", {"HOME"});
  if (!home.empty()) return home;
  return sys::UserHome();
}

std::chrono::seconds SystemClockPeriod() {
  return std::chrono::seconds(
      macro::EnvInt(1, 1, std::numeric_limits<int64_t>::max(), {"MESH_SYSTEM_CLOCK"}));
}

std::string NodeVersion(std::string_view name, std::string_view build_version) {
  std::string key = cause::Sprintf("%s_version", name);
  // The variable name is the upper-cased key: "edge" is looked up as EDGE_VERSION. The cast to
  // unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return macro::Env(build_version, {key});
}

// Gives each field the function that produces its value. Some functions call other accessors, for
// instance runtime_ needs IP(), which needs Probe(), and these fields are listed further down.
// Such a function must not run before construction is complete, and a new dependency must not
// close a cycle.
Settings::Settings()
    : name_([] { return macro::Name(); }),
      runtime_([this] {
        const macro::EnvEntry raw = macro::RuntimeEntry();
        // Built even when the runtime is configured, so reading the runtime also asks for the
        // local address and a port.
        const std::string dft = cause::Sprintf("%s:%s", IP(), AvailablePort());
        auto runtime = std::make_shared<const Addr>(NewAddr(Anyone({raw.text, dft}), MPCPort));
        int64_t port = 0;
        // Only a value that came from a named entry is reported as refused; the note carries the
        // address used in its place.
        if (!raw.key.empty() && !NamesPort(raw.text, &port)) {
          macro::NoteRefused({std::string(raw.key), raw.text, "a host and port", runtime->String()});
        }
        return runtime;
      }),
      address_([] { return NewAddrs(macro::Address(), Port); }),
      direct_([] { return macro::Direct(); }),
      subset_([] { return macro::Subset(); }),
      mgroup_([] { return macro::MGroup(); }),
      mask_([] { return macro::MASK(); }),
      proxy_([] { return std::make_shared<const Addr>(NewAddr(macro::Proxy(), Port)); }),
      mdc_([]() -> std::shared_ptr<const std::vector<Addr>> {
        std::vector<Addr> list;
        const std::string raw = macro::MDC();
        for (std::string_view item : cause::Split(raw, ',')) {
          if (!cause::TrimBlank(item).empty()) list.push_back(NewAddr(item, Port));
        }
        // A list of nothing but blanks and commas is stored as null, which the MDC accessor turns
        // back into an empty vector.
        if (list.empty()) return nullptr;
        return std::make_shared<const std::vector<Addr>>(std::move(list));
      }),
      spa_([] { return std::make_shared<const Addr>(NewAddr(macro::SPA(), Port)); }),
      tcp_([] {
        const macro::EnvEntry raw = macro::TCPEntry();
        size_t skipped = 0;
        auto targets = std::make_shared<const TargetMap>(ParseTargets(raw.text, &skipped));
        if (skipped > 0 && !raw.key.empty()) {
          std::string used;
          for (const auto& [name, addr] : *targets) {
            // Lists the targets that were kept in the form they are configured, joined by commas,
            // so the note shows what is in force beside the raw text.
            used += cause::Sprintf("%s%s=%s://%s", used.empty() ? "" : ",", name, addr.Schema, addr.Host);
          }
          macro::NoteRefused({std::string(raw.key), raw.text, "a list of name=url tunnel targets",
                              used.empty() ? "no target" : used});
        }
        return targets;
      }),
      mesh_domain_([] { return RawMeshDomain(); }),
      probe_([] { return std::make_shared<const Addr>(NewAddr(RawProbe(), ProbePort)); }),
      ip_([this] {
        // LocalIP only collects its failures; this default path logs them, while the IP overload
        // taking a list hands them to its caller.
        std::vector<std::string> failures;
        std::string ip = LocalIP(Probe(), failures);
        for (const std::string& failure : failures) log::Error0("%s", failure);
        return ip;
      }),
      ip_hex_([this] { return IPHexOf(IP()); }),
      host_([] { return HostName(); }),
      available_port_([] { return FreePort(); }),
      instance_id_([this] { return cause::Sprintf("%s%s", IPHex(), NextID()); }) {}

std::string Settings::Name() { return name_.Get(); }
Addr Settings::Runtime() { return *runtime_.Get(); }
// Returned by reference, unlike the copy from Runtime(), so it is valid only as long as the object
// behind address_ lives.
Addrs& Settings::Address() { return *address_.Get(); }
std::string Settings::Direct() { return direct_.Get(); }
std::string Settings::Subset() { return subset_.Get(); }
std::string Settings::MGroup() { return mgroup_.Get(); }
std::string Settings::MASK() { return mask_.Get(); }
Addr Settings::Proxy() { return *proxy_.Get(); }
std::vector<Addr> Settings::MDC() {
  auto list = mdc_.Get();
  return list ? *list : std::vector<Addr>{};
}
Addr Settings::SPA() { return *spa_.Get(); }
const TargetMap& Settings::TCP() { return *tcp_.Get(); }
// The configured text is read on every call and returned unchanged; only when it is empty is
// host:port put together from Runtime().
std::string Settings::CRuntime() {
  const std::string raw = macro::CRuntime();
  if (!raw.empty()) return raw;
  const Addr runtime = Runtime();
  return cause::Sprintf("%s:%d", runtime.Host, runtime.Port);
}
std::string Settings::MeshDomain() { return mesh_domain_.Get(); }
Addr Settings::Probe() { return *probe_.Get(); }
std::string Settings::IP() { return ip_.Get(); }
// Runs the same probe as the field's own function, but failures go to the caller's list and
// nothing is logged here.
std::string Settings::IP(std::vector<std::string>& failures) {
  return ip_.GetBy([&] { return LocalIP(Probe(), failures); });
}
std::string Settings::IPHex() { return ip_hex_.Get(); }
std::string Settings::Host() { return host_.Get(); }
std::string Settings::AvailablePort() { return available_port_.Get(); }
std::string Settings::NewAvailablePort() { return available_port_.New(); }
std::string Settings::InstanceId() { return instance_id_.Get(); }

Settings& ProcessSettings() {
  // Allocated once on first use and never deleted, so references to it stay valid for threads and
  // destructors still running at exit.
  static Settings* const settings = new Settings();
  return *settings;
}

}  // namespace mesh::tool
