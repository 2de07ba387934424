#!/usr/bin/env bash
# The sidecar's memory under hostile and heavy load: one daemon a case, each in a network namespace
# of its own (only its loopback), with its defaults. Prints the resident memory at the start, the
# peak (VmHWM) and what is left AFTER seconds once the load is done (VmRSS), each against its
# bound; fails where a bound is passed or the daemon did not live through the case.
#
#   bench/memory.sh [CASE...]   (default: every case; `bench/memory.sh list` names them)
#
# Cases: a gRPC message that inflates from a little gzip to 256 MiB, a flood of HTTP/2
# CONTINUATION frames for 10 s (small headers, or one value that claims 2 GiB), six connections of
# 700 streams at window 0 whose headers refer to one 4 KB table entry 4,000 times each, twenty
# connections of 700 streams that send a byte and never end (all framed by
# tests/grpc/h2_writer.py), four large mesh-call
# bodies at once in each format (each in the shape that costs its reader most), and four large
# JSON messages at once over gRPC; then hostile HTTP clients: 24 that declare mesh-call bodies of
# 64 MiB and one a 300 MiB upload, trickling a byte a second while ordinary calls must be served
# (the case fails when one is not), and 2,000 that each send 1 MiB of a header that never ends.
# Needs root (unshare -n) and python3 (python3-grpcio for the
# gRPC bodies). MEMORY_BUILD names a build folder that holds the sidecar (else a Release build is
# made in build-bench, as `make bench` makes it); MEMORY_AFTER the seconds waited after the load
# (default 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MEMORY_BUILD:-$root/build-bench}
after=${MEMORY_AFTER:-5}
writer=$root/tests/grpc/h2_writer.py
load=$root/bench/memory_load.py

# name, peak bound (MB), after-load bound (MB), load command (run with a time limit of 300 s).
cases() {
  cat <<CASES
grpc-bomb 512 160 /usr/bin/python3 $writer bomb 127.0.0.1 7204 268435456
continuation 512 160 /usr/bin/python3 $writer continuation 127.0.0.1 7204 10
continuation-big 512 160 /usr/bin/python3 $writer continuation 127.0.0.1 7204 10 big
header-refs 512 160 $0 --many 6 /usr/bin/python3 $writer refs 127.0.0.1 7204 700 4000
open-streams 512 200 $0 --many 20 /usr/bin/python3 $writer streams 127.0.0.1 7204 700 40
yaml-flow 1536 160 /usr/bin/python3 $load http 127.0.0.1 7205 yaml-flow 4 4
yaml-block 1536 160 /usr/bin/python3 $load http 127.0.0.1 7205 yaml-block 16 4
toml 1536 160 /usr/bin/python3 $load http 127.0.0.1 7205 toml 16 4
msgpack 1536 160 /usr/bin/python3 $load http 127.0.0.1 7205 msgpack 16 4
json 1536 160 /usr/bin/python3 $load http 127.0.0.1 7205 json 16 4
form 1536 160 /usr/bin/python3 $load http 127.0.0.1 7205 form 8 4
xml 1536 160 /usr/bin/python3 $load http 127.0.0.1 7205 xml 16 4
grpc-json 1536 160 /usr/bin/python3 $load grpc 127.0.0.1 7204 16 4
declared 512 160 /usr/bin/python3 $load declared 127.0.0.1 7205 24 64 20
headers 1536 160 /usr/bin/python3 $load headers 127.0.0.1 7205 2000 1024 10
CASES
}

kb() { awk -v k="$1" '$1 == k ":" { print $2 }' "/proc/$2/status"; }

# One case, run inside its own network namespace.
run_case() {
  local name=$1 peak_bound=$2 after_bound=$3
  shift 3
  ip link set lo up
  work=$(mktemp -d /tmp/mesh-memory-bench-XXXXXX)
  # shellcheck disable=SC2046
  export $("$root/tools/dev-cert.sh" "$work/cert")
  export MESH_HOME=$work/home MESH_LOG=$work/mesh.log
  "$build/src/mesh/sidecar/sidecar" >"$work/out.log" 2>&1 &
  pid=$!
  trap 'kill $pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
  for port in 7204 7205; do
    for _ in $(seq 1 200); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
      sleep 0.05
    done
  done
  local start answers peak left status=0
  start=$(kb VmRSS "$pid")
  answers=$(timeout 300 "$@" 2>&1 | tr "\n" " ") || true
  peak=$(kb VmHWM "$pid" || echo 0)
  sleep "$after"
  if ! kill -0 "$pid" 2>/dev/null; then
    printf '%-13s the daemon died: %s\n' "$name" "$(tail -3 "$work/out.log" | tr '\n' ' ')"
    return 1
  fi
  left=$(kb VmRSS "$pid")
  peak=$((peak / 1024)) left=$((left / 1024)) start=$((start / 1024))
  local mark_peak=ok mark_left=ok
  [ "$peak" -le "$peak_bound" ] || { mark_peak=OVER; status=1; }
  [ "$left" -le "$after_bound" ] || { mark_left=OVER; status=1; }
  case "$answers" in *FAIL*) status=1 ;; esac
  printf '%-13s start %5d MB  peak %5d MB (bound %5d, %s)  after %5d MB (bound %4d, %s)  %s\n' "$name" "$start" \
    "$peak" "$peak_bound" "$mark_peak" "$left" "$after_bound" "$mark_left" "$answers"
  return $status
}

# --many N COMMAND...: N copies of the command at once (one case's connections).
if [ "${1:-}" = --many ]; then
  n=$2
  shift 2
  for _ in $(seq 1 "$n"); do "$@" & done
  wait
  exit 0
fi
if [ "${1:-}" = --case ]; then
  shift
  run_case "$@"
  exit $?
fi
if [ "${1:-}" = list ]; then
  cases | cut -d' ' -f1
  exit 0
fi
if [ -z "${MEMORY_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMESH_BENCH=ON -DMESH_TESTS=OFF >/dev/null
  cmake --build "$build" --target sidecar >/dev/null
fi
[ -x "$build/src/mesh/sidecar/sidecar" ] || { echo "no sidecar in $build" >&2; exit 2; }
[ -f "$writer" ] || echo "no $writer: the gRPC bomb and the CONTINUATION flood fail" >&2
status=0
while read -r name peak_bound after_bound command; do
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  # shellcheck disable=SC2086
  unshare -n "$0" --case "$name" "$peak_bound" "$after_bound" $command || status=1
done < <(cases)
exit $status
