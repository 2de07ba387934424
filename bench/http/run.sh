#!/usr/bin/env bash
# Runs the HTTP provider benchmark: the provider and a plain Boost.Beast server side by side on
# 127.0.0.1, one keep-alive load client of our own (C++, Beast) at 1 and 32 connections.
#
#   bench/http/run.sh [SECONDS]   (default 3 s per run)
#
# HTTP_BUILD names a build folder that already holds http_server_bench (else a Release build is
# made in build-bench). The logs go to a temporary file.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${HTTP_BUILD:-$root/build-bench}
if [ -z "${HTTP_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMESH_BENCH=ON -DMESH_TESTS=OFF >/dev/null
  cmake --build "$build" --target http_server_bench >/dev/null
fi
log=$(mktemp /tmp/mesh-http-bench-XXXXXX.log)
trap 'rm -f "$log"' EXIT
MESH_LOG="$log" "$build/bench/http_server_bench" "${1:-3}"
