#!/usr/bin/env bash
# The inbound gateway's memory after a burst of tunnels: its PSS before, with TUNNELS tunnels open
# at once (each carried one byte through an echo service) and each second for AFTER seconds once
# they have all closed. Fails when the memory AFTER seconds after is more than twice the memory
# before. TUNNEL_MALLOC picks the allocator (see common.sh).
#
#   bench/tunnel/burst.sh [TUNNELS [AFTER]]   (default 5000 tunnels, 5 s after)
#
# TUNNEL_BUILD names a build folder that already holds tunnel_gateway and tunnel_load (else a
# Release build is made in build-bench); TUNNEL_GATEWAY picks another gateway binary (an older
# build, to compare). The gateway runs with 4 event loops on the first half of the processors, the
# load client and the echo service on the second half; everything listens on 127.0.0.1.
set -euo pipefail
tunnels=${1:-5000}
after=${2:-5}
source "$(dirname "$0")/common.sh"
gateway_bin=${TUNNEL_GATEWAY:-$gateway_bin}
want=$(( 2 * tunnels + 1000 ))
hard=$(ulimit -Hn)
[ "$hard" = unlimited ] || [ "$hard" -ge "$want" ] || want=$hard
ulimit -n "$want"

sink=$(free_port)
echo_port=$(free_port)
taskset -c "$client_cpus" "$load_bin" serve "$sink" "$echo_port" 2 &
pids+=($!)
wait_port "$echo_port"
port=$(free_port)
MESH_LOG="$work/mesh.log" LD_PRELOAD=$mesh_preload taskset -c "$server_cpus" "$gateway_bin" "$port" 4 "$work/cert.pem" "$work/key.pem" \
  "sink=$sink" "echo=$echo_port" >/dev/null 2>&1 &
gateway=$!
pids+=($gateway)
wait_port "$port"
echo "gateway $gateway_bin${GLIBC_TUNABLES:+ (GLIBC_TUNABLES=$GLIBC_TUNABLES)}" \
  "${TUNNEL_MALLOC:+(allocator $TUNNEL_MALLOC)}: $tunnels tunnels at once"
taskset -c "$client_cpus" "$load_bin" burst "$port" "$gateway" "$tunnels" "$after" | tee "$work/burst" |
  sed 's/^RESULT mesh /  /'
# The memory AFTER seconds after the burst is within twice the memory before it, or this fails.
python3 - "$work/burst" "$after" <<'PY'
import sys
figures = dict(line.split()[2:4] for line in open(sys.argv[1]) if line.startswith("RESULT "))
before = float(figures["pss_before_mib"])
after = float(figures["pss_after_%ss_mib" % sys.argv[2]])
ratio = after / before
print("after / before: %.2fx (at most 2x)" % ratio)
sys.exit(0 if ratio <= 2 else 1)
PY
