#!/usr/bin/env bash
# Runs the HTTP provider benchmark: the provider and a plain Boost.Beast server side by side on
# 127.0.0.1, one keep-alive load client of our own (C++, Beast) at 1 and 32 connections.
#
#   bench/http/run.sh [SECONDS] [--loops N] [--rounds N] [--server-cpus LIST] [--client-cpus LIST]
#
# SECONDS per run (default 3); --loops: the event-loop threads of both servers (default: the
# processors the process may run on, at most four); --rounds: the runs of each server per case,
# the servers taking turns (default 3; the run of the median rate is shown); --server-cpus and
# --client-cpus: the CPUs the servers and the load client keep to (as taskset takes them, e.g.
# 2-4). Each case runs against
# the plain server, the plain server writing our digest line through our logger (plain+log), ours,
# and ours with its info lines off (ours-nolog): a mesh call writes one digest line, twice (the log
# file and its console copy), the plain server none. The upload also runs against a plain server
# that reads each body into one kept room of its length (plain+keep), as a server must that hands
# the whole file on in memory.
#
# HTTP_BUILD names a build folder that already holds http_server_bench (else a Release build is
# made in build-bench). The logs go to a temporary folder, removed at the end with the files the
# log rotated out of it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${HTTP_BUILD:-$root/build-bench}
if [ -z "${HTTP_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMESH_BENCH=ON -DMESH_TESTS=OFF >/dev/null
  cmake --build "$build" --target http_server_bench >/dev/null
fi
logs=$(mktemp -d /tmp/mesh-http-bench-XXXXXX)
trap 'rm -rf "$logs"' EXIT
MESH_LOG="$logs/bench.log" "$build/bench/http_server_bench" "$@"
