#!/usr/bin/env bash
# The cost of `aviwrite --sync-every` (the writer's Sync at that interval of wall time): the same demo
# recording with and without it, alternating rounds, median wall time of each side and their ratio. A
# recording shorter than the interval never syncs: give SECONDS of demo that take longer than that.
#   bench/sync_cost.sh [BUILD_DIR] [ROUNDS] [SECONDS] [SYNC_EVERY]
set -euo pipefail
build=${1:-build}
rounds=${2:-5}
seconds=${3:-10}
every=${4:-1}
aviwrite=$build/tools/aviwrite
dir=$(mktemp -d "$build/sync-cost.XXXXXX")
trap 'rm -rf "$dir"' EXIT
run() {  # prints wall seconds of one recording, made durable by fsync at the end in both cases
  local out=$dir/rec.avi start end
  rm -f "$out"
  start=$(date +%s.%N)
  "$aviwrite" demo "$out" --seconds "$seconds" -q "$@"
  python3 -c "import os,sys; f=os.open(sys.argv[1], os.O_RDONLY); os.fsync(f)" "$out"
  end=$(date +%s.%N)
  rm -f "$out"
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
plain=() synced=()
for ((i = 0; i < rounds; ++i)); do
  if ((i % 2 == 0)); then
    plain+=("$(run)"); synced+=("$(run --sync-every "$every")")
  else
    synced+=("$(run --sync-every "$every")"); plain+=("$(run)")
  fi
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
mp=$(median "${plain[@]}"); ms=$(median "${synced[@]}")
echo "demo of ${seconds} s (1280x720 YUY2, 48 kHz stereo), $rounds rounds each, alternating"
echo "without --sync-every: median ${mp} s (${plain[*]})"
echo "with --sync-every $every: median ${ms} s (${synced[*]})"
awk -v a="$ms" -v b="$mp" 'BEGIN { printf "ratio: %.3f\n", a / b }'
