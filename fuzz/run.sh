#!/usr/bin/env bash
# Runs every fuzz target of a build folder for a bounded time each: run.sh BUILD_DIR SECONDS [JOBS]
# A target starts from its seed corpus, fuzz/seeds/<target>, when there is one; what it finds goes
# to a scratch folder, so the seeds stay as they are. JOBS targets run at once (default: the
# processors this process may use); each target's outcome and, on failure, its log are printed
# in the order of the targets.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-20}
jobs=${3:-$(nproc)}
seeds=$(cd "$(dirname "$0")" && pwd)/seeds
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One target: its corpus and log under the scratch folder, its exit status in NAME.status.
fuzz_one() {
  local target=$1 name corpus
  name=$(basename "$target")
  corpus="$scratch/$name"
  mkdir -p "$corpus"
  local dirs=("$corpus")
  [ -d "$seeds/$name" ] && dirs+=("$seeds/$name")
  local status=0
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "${dirs[@]}" \
    > "$scratch/$name.log" 2>&1 || status=$?
  echo "$status" > "$scratch/$name.status"
}

targets=()
for target in "$build"/fuzz/*; do
  [ -x "$target" ] && [ -f "$target" ] || continue
  targets+=("$target")
done

running=0
for target in "${targets[@]}"; do
  echo "fuzzing $(basename "$target") for ${seconds}s"
  fuzz_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  if [ "$(cat "$scratch/$name.status" 2>/dev/null || echo 1)" != 0 ]; then
    echo "== $name failed:"
    tail -50 "$scratch/$name.log"
    status=1
  fi
done
[ "$status" = 0 ] && echo "every fuzz target ran ${seconds}s clean (${#targets[@]} targets, $jobs at a time)"
exit $status
