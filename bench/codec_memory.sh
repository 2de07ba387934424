#!/bin/sh
# Peak memory of the text readers, one process a case (see codec_memory.cc), each against a bound
# on (input + peak growth) / input; the script fails when a case goes above its bound.
#
# The YAML and JSON readers take the parsers' events straight into the record: 4 times the input
# at most, also for a block list of short scalars and for a flow collection where a mapping key
# might start (the item of a block sequence, the inline case), since libyaml holds no token past
# the 1024 characters in which a key must end. TOML and XML build their library's document tree
# before reading it; those figures are printed for reference only.
#   bench/codec_memory.sh [build-dir]   (default build-bench, from `make bench`)
set -u
bin=${1:-build-bench}/bench/codec_memory
[ -x "$bin" ] || { echo "no $bin: run make bench first" >&2; exit 2; }
status=0
while read -r format shape bound; do
  "$bin" "$format" "$shape" "$bound" || { echo "  above the bound of $bound" >&2; status=1; }
done <<'CASES'
yaml keys 4
yaml flow 4
yaml anchored 4
yaml list 4
yaml inline 4
json keys 4
json list 4
toml keys 0
toml list 0
xml keys 0
xml list 0
CASES
exit $status
