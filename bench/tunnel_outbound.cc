// The outbound listeners alone, for the tunnel benchmark.
//
//   tunnel_outbound GATEWAY_PORT THREADS CA
//
// Opens the listeners of institution "inst" for the targets "sink" and "echo" with THREADS event
// loops, each carrying its connections over TLS to the gateway on 127.0.0.1:GATEWAY_PORT under
// "<target>.node.inst.mesh.test", verified against CA (a PEM file); prints
// "sink=PORT echo=PORT" once they listen, then serves until an interrupt or a terminate signal.
//
// Thread-safe: the main thread only opens and closes the listeners.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mesh/boost/outbound.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tunnel_outbound GATEWAY_PORT THREADS CA\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  mesh::boost::OutboundOptions options;
  options.targets = {"sink", "echo"};
  options.domain = "mesh.test";
  options.roots = argv[3];
  options.mesh_address = [address = std::string("127.0.0.1:") + argv[1]] { return address; };
  options.node_id = [](const mesh::macro::ContextPtr&) {
    return mesh::cause::Result<std::string>{"node", {}};
  };
  auto table = std::make_unique<mesh::boost::Selectors>(
      options, std::make_shared<mesh::boost::Loops>(static_cast<size_t>(std::atoi(argv[2]))));
  auto addresses = table->Allocate(nullptr, "inst");
  if (addresses.err) {
    std::fprintf(stderr, "%s\n", addresses.err.Text().c_str());
    return 1;
  }
  auto port = [&](const char* name) {
    return addresses.value[name].substr(addresses.value[name].rfind(':') + 1);
  };
  std::printf("sink=%s echo=%s\n", port("sink").c_str(), port("echo").c_str());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  (void)table->Finalize(nullptr, "inst");
  std::_Exit(0);
}
