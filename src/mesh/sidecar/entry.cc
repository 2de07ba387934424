// The sidecar's entry point.
#include "mesh/sidecar/entry.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "mesh/cause/strings.h"
#include "mesh/log/crash.h"
#include "mesh/log/log.h"
#include "mesh/log/shutdown.h"
#include "mesh/macro/env.h"
#include "mesh/mpc/context.h"
#include "mesh/sidecar/daemon.h"
#include "mesh/sys/file.h"
#include "mesh/sys/process.h"
#include "mesh/tool/descriptors.h"
#include "mesh/tool/settings.h"
#include "mesh/tool/util.h"

namespace mesh::sidecar {

std::string RuntimeHost(std::vector<std::string>& failures) {
  std::string host = macro::Env("", {"MESH_RUNTIME_HOST", "MESH-RUNTIME-HOST", "mesh.runtime.host",
                                     "mesh_runtime_host", "mesh-runtime-host"});
  return host.empty() ? tool::IP(failures) : host;
}

void Main(std::shared_ptr<didor::RuntimeHook> hook, std::shared_ptr<didor::Waiter> waiter) {
  // The environment is changed before the first thread and the first log line: the logger reads
  // the run mode and the mesh name when it starts, and the runtime address is read at its first
  // use, after this. A failure to learn the local address is logged once the logger may start.
  macro::SetMode(macro::Isolate);
  ::setenv("mesh.name", "sidecar", 1);
  std::vector<std::string> failures;
  ::setenv("mesh.runtime", cause::Sprintf("%s:%d", RuntimeHost(failures), kRuntimePort).c_str(), 1);
  // The stop signals are watched before the logger starts its threads, so that every thread of
  // the process blocks them and only the watcher receives them.
  log::StartSignalWatchers();
  log::Init();
  for (const std::string& failure : failures) log::Error0("%s", failure);

  const macro::ContextPtr ctx = mpc::Context();
  // Connections take descriptors: the soft limit goes up to the hard one, as far as it may.
  const sys::DescriptorLimit files = sys::RaiseDescriptorLimit();
  if (files.error != 0) {
    log::Warn(ctx, "Open files limit %d, hard limit %d: the soft limit stays, %s", files.soft, files.hard,
              cause::ErrnoText(files.error));
  } else {
    log::Info(ctx, "Open files limit %d (was %d), hard limit %d", files.soft, files.before, files.hard);
  }
  // Without a home directory the sidecar's directory lies under the working directory.
  const std::string dir = sys::JoinPath({tool::Home(), "mesh", "sidecar"});
  const std::string error_log = sys::JoinPath({dir, "error.log"});
  const std::string pid_file = sys::JoinPath({dir, "mesh.lock"});
  for (const std::string* path : {&error_log, &pid_file}) {
    const std::string parent = sys::DirPath(*path);
    if (cause::Error err = tool::MakeDir(parent)) {
      log::Error(ctx, "%s", err.Text());
      log::Exit(0);
    }
  }
  RedirectStderrFile(ctx, error_log);

  Daemon daemon;
  daemon.PIDFd = pid_file;
  daemon.Name = "SIDECAR";
  daemon.Hooks = {std::move(hook)};
  daemon.Waiter = std::move(waiter);
  daemon.Runtime = std::make_shared<didor::MeshRuntime>();
  if (cause::Error err = daemon.Run(ctx)) log::Error(ctx, "%s", err.Text());
  // After an interrupt the signal watcher is running the shutdown callbacks: the process ends with
  // their status once they are done, so that the PID file is gone before a clean exit.
  log::Exit(daemon.Waited() ? log::ExecuteShutdownCallbacks("SIGINT") : 0);
}

}  // namespace mesh::sidecar
