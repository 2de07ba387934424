#!/usr/bin/env bash
# The inbound gateway's memory after a burst of tunnels: its PSS before, with TUNNELS tunnels open
# at once (each carried one byte through an echo service) and each second for AFTER seconds once
# they have all closed.
#
#   bench/tunnel/burst.sh [TUNNELS [AFTER]]   (default 5000 tunnels, 5 s after)
#
# TUNNEL_BUILD names a build folder that already holds tunnel_gateway and tunnel_load (else a
# Release build is made in build-bench); TUNNEL_GATEWAY picks another gateway binary (an older
# build, to compare). The gateway runs with 4 event loops on the first half of the processors, the
# load client and the echo service on the second half; everything listens on 127.0.0.1.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tunnels=${1:-5000}
after=${2:-5}

build=${TUNNEL_BUILD:-$root/build-bench}
if [ -z "${TUNNEL_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMESH_BENCH=ON -DMESH_TESTS=OFF >/dev/null
  cmake --build "$build" --target tunnel_gateway tunnel_load >/dev/null
fi
gateway_bin=${TUNNEL_GATEWAY:-$build/bench/tunnel_gateway}
load_bin=$build/bench/tunnel_load

cpus=$(nproc)
half=$(( cpus / 2 > 0 ? cpus / 2 : 1 ))
server_cpus="0-$(( half - 1 ))"
client_cpus="$half-$(( cpus - 1 ))"
[ "$cpus" -ge 2 ] || client_cpus=0
want=$(( 2 * tunnels + 1000 ))
hard=$(ulimit -Hn)
[ "$hard" = unlimited ] || [ "$hard" -ge "$want" ] || want=$hard
ulimit -n "$want"

work=$(mktemp -d /tmp/mesh-tunnel-burst-XXXXXX)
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
sink=$(free_port)
echo_port=$(free_port)
taskset -c "$client_cpus" "$load_bin" serve "$sink" "$echo_port" 2 &
pids+=($!)
wait_port "$echo_port"
port=$(free_port)
MESH_LOG="$work/mesh.log" taskset -c "$server_cpus" "$gateway_bin" "$port" 4 "$work/cert.pem" "$work/key.pem" \
  "sink=$sink" "echo=$echo_port" >/dev/null 2>&1 &
gateway=$!
pids+=($gateway)
wait_port "$port"
echo "gateway $gateway_bin${GLIBC_TUNABLES:+ (GLIBC_TUNABLES=$GLIBC_TUNABLES)}: $tunnels tunnels at once"
taskset -c "$client_cpus" "$load_bin" burst "$port" "$gateway" "$tunnels" "$after" | sed 's/^RESULT mesh /  /'
