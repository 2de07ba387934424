#!/usr/bin/env bash
# Runs every fuzz target of a build folder for a bounded time each: run.sh BUILD_DIR SECONDS
# A target starts from its seed corpus, fuzz/seeds/<target>, when there is one; what it finds goes
# to a scratch folder, so the seeds stay as they are.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-20}
seeds=$(cd "$(dirname "$0")" && pwd)/seeds
status=0
for target in "$build"/fuzz/*; do
  [ -x "$target" ] && [ -f "$target" ] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  dirs=("$corpus")
  [ -d "$seeds/$name" ] && dirs+=("$seeds/$name")
  echo "fuzzing $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "${dirs[@]}" \
       > "$corpus.log" 2>&1; then
    tail -50 "$corpus.log"
    status=1
  fi
  rm -rf "$corpus" "$corpus.log"
done
exit $status
