// The inbound gateway alone, for the tunnel benchmark.
//
//   tunnel_gateway PORT THREADS CERT KEY NAME=PORT...
//
// Listens on 127.0.0.1:PORT with THREADS event loops, the key pair CERT and KEY (PEM files) and
// the tunnel targets NAME=PORT, until an interrupt or a terminate signal.
//
// Thread-safe: the main thread only starts and stops the gateway.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mesh/boost/gateway.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: tunnel_gateway PORT THREADS CERT KEY NAME=PORT...\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  mesh::boost::GatewayOptions options;
  options.threads = static_cast<size_t>(std::atoi(argv[2]));
  options.cert = argv[3];
  options.key = argv[4];
  for (int i = 5; i < argc; ++i) {
    const std::string target = argv[i];
    const size_t eq = target.find('=');
    if (eq == std::string::npos) continue;
    options.targets[target.substr(0, eq)] = std::atoi(target.c_str() + eq + 1);
  }
  mesh::boost::Gateway gateway(options);
  gateway.ListenForTesting("127.0.0.1", argv[1]);
  if (auto err = gateway.Start(nullptr)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  (void)gateway.Stop(nullptr);
  std::_Exit(0);
}
