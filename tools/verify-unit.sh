#!/bin/sh
# Checks the sidecar's systemd unit with `systemd-analyze verify`, its program path pointed at the
# built sidecar (the installed one need not exist yet). Exits 77 (a skip) without systemd-analyze.
# Usage: tools/verify-unit.sh UNIT SIDECAR
set -eu
unit=$1
sidecar=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed: the unit is not checked" >&2
  exit 77
fi
dir=$(mktemp -d /tmp/mesh-unit.XXXXXX)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=.*|ExecStart=$sidecar|" "$unit" >"$dir/mesh-sidecar.service"
# verify prints its findings and fails on errors; warnings about the unit are failures here too.
out=$(systemd-analyze verify --man=no "$dir/mesh-sidecar.service" 2>&1) || { echo "$out" >&2; exit 1; }
if [ -n "$out" ]; then
  echo "$out" >&2
  exit 1
fi
echo "mesh-sidecar.service: verified"
