# What the tunnel benchmark scripts share; sourced by them. Builds tunnel_gateway and tunnel_load
# (unless TUNNEL_BUILD names a build folder that holds them), splits the processors the script may
# run on into a half for the systems measured and a half for the load client and services, and
# makes a work folder with a test certificate (RSA 2048) that is removed, together with every
# process in pids, when the script ends.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${TUNNEL_BUILD:-$root/build-bench}
if [ -z "${TUNNEL_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMESH_BENCH=ON -DMESH_TESTS=OFF >/dev/null
  cmake --build "$build" --target tunnel_gateway tunnel_load tunnel_outbound >/dev/null
fi
gateway_bin=$build/bench/tunnel_gateway
# TUNNEL_MALLOC=jemalloc or tcmalloc runs the mesh's processes (not the peers, nor the load client)
# with that allocator from Debian (libjemalloc2, libgoogle-perftools4) in place of glibc's.
case ${TUNNEL_MALLOC:-glibc} in
  glibc) mesh_preload= ;;
  jemalloc) mesh_preload=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2 ;;
  tcmalloc) mesh_preload=/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4 ;;
  *) echo "TUNNEL_MALLOC is glibc, jemalloc or tcmalloc" >&2; exit 2 ;;
esac
[ -z "$mesh_preload" ] || [ -f "$mesh_preload" ] || { echo "$mesh_preload is missing" >&2; exit 2; }
load_bin=$build/bench/tunnel_load
outbound_bin=$build/bench/tunnel_outbound

# The processors this script may run on (taskset -c 2-7 bench/tunnel/run.sh keeps it to those),
# split into two halves.
read -r server_cpus client_cpus half < <(python3 -c '
import os
cpus = sorted(os.sched_getaffinity(0))
half = max(len(cpus) // 2, 1)
server, client = cpus[:half], cpus[half:] or cpus[:1]
print(",".join(map(str, server)), ",".join(map(str, client)), half)')

work=$(mktemp -d /tmp/mesh-tunnel-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 -subj /CN=gateway \
  -addext "subjectAltName=DNS:*.node.inst.mesh.test" >/dev/null 2>&1
