#!/usr/bin/env bash
# aviwritersink against `avimux ! filesink` (then a sync, so that both end durable): the same 720p YUY2
# frames from a raw file in memory through filesrc ! rawvideoparse, alternating rounds, output on the
# disk. Prints a Markdown table: wall time, CPU (user + system of gst-launch and the sync), peak RSS
# and the output's pages left in the page cache, medians of the rounds.
#   bench/gst_compare.sh [BUILD_DIR] [ROUNDS] [FRAMES] [DISK_DIR]
set -euo pipefail
build=$(realpath "${1:-build}")
rounds=${2:-3}
frames=${3:-400}
disk=${4:-$build/bench-scratch}
shm=/dev/shm/aviwriter-gst-bench-$$
mkdir -p "$disk" "$shm"
trap 'rm -rf "$shm" "$disk"/gst-*.avi' EXIT
export GST_PLUGIN_PATH=$build/gst
gst-inspect-1.0 aviwritersink >/dev/null 2>&1 || { echo "gst_compare.sh: aviwritersink is not built in $build/gst" >&2; exit 1; }

source=$shm/source.yuv
gst-launch-1.0 -q videotestsrc num-buffers="$frames" pattern=ball ! \
  video/x-raw,format=YUY2,width=1280,height=720,framerate=25/1 ! filesink location="$source"
caps="video/x-raw,format=YUY2,width=1280,height=720,framerate=25/1"
# Two sources of the same frames: buffers of filesrc's own (aviwritersink copies each once into its
# aligned buffer), and videotestsrc, which draws into the buffer pool the sink proposes (no copy).
declare -A sources=(
  [file]="filesrc location=$source blocksize=1843200 ! rawvideoparse format=yuy2 width=1280 height=720 framerate=25/1"
  [pool]="videotestsrc num-buffers=$frames pattern=black ! $caps"
)
declare -A sinks=(
  [aviwritersink]="aviwritersink location=OUT"
  [avimux]="avimux ! filesink location=OUT"
)

# One recording: "wall cpu rss_kib cache_kib" on stdout.
measure() {
  local from=$1 side=$2 out=$disk/gst-$2.avi stats
  local pipeline="${sources[$from]} ! ${sinks[$side]//OUT/$out}"
  rm -f "$out"
  sync
  stats=$(/usr/bin/time -f "%e %U %S %M" sh -c "gst-launch-1.0 -q $pipeline && sync $out" 2>&1 >/dev/null | tail -1)
  local cache
  cache=$(fincore --bytes --noheadings --output RES "$out" | tr -d ' ')
  rm -f "$out"
  awk -v s="$stats" -v c="$cache" 'BEGIN { split(s, f, " "); printf "%.2f %.2f %d %.1f\n", f[1], f[2] + f[3], f[4], c / 1024 }'
}

results=$(mktemp)
for ((round = 1; round <= rounds; ++round)); do
  for from in file pool; do
    order=(aviwritersink avimux)
    ((round % 2)) || order=(avimux aviwritersink)
    for side in "${order[@]}"; do echo "$from:$side $(measure "$from" "$side")" >>"$results"; done
  done
done

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
column_of() { awk -v s="$1" -v c="$2" '$1 == s { print $c }' "$results" | median; }
mib=$(awk -v f="$frames" 'BEGIN { printf "%.0f", f * 1843200 / 1048576 }')
echo "$frames frames of 1280x720 YUY2 ($mib MiB) a run, $rounds rounds a side, alternating; output on $(findmnt -no FSTYPE -T "$disk" | head -1)."
echo "Sources: file = \`filesrc\` of a raw file in memory through \`rawvideoparse\`; pool = \`videotestsrc pattern=black\`."
echo
echo "| source | side | wall s | wall vs avimux | CPU s | CPU vs avimux | peak RSS MiB | page cache after, MiB (max) |"
echo "|---|---|---|---|---|---|---|---|"
for from in file pool; do
  wall_mux=$(column_of "$from:avimux" 2)
  cpu_mux=$(column_of "$from:avimux" 3)
  for side in aviwritersink avimux; do
    wall=$(column_of "$from:$side" 2)
    cpu=$(column_of "$from:$side" 3)
    rss=$(column_of "$from:$side" 4)
    cache=$(awk -v s="$from:$side" '$1 == s && $5 > m { m = $5 } END { print m + 0 }' "$results")
    awk -v f="$from" -v s="$side" -v w="$wall" -v wm="$wall_mux" -v c="$cpu" -v m="$cpu_mux" -v r="$rss" -v p="$cache" \
      'BEGIN { printf "| %s | %s | %.2f | %.2f | %.2f | %.2f | %.1f | %.1f |\n", f, s, w, w / wm, c, c / m, r / 1024, p / 1024 }'
  done
done
echo
echo "Every round (wall s, CPU s): $(awk '{ printf "%s %s %s; ", $1, $2, $3 }' "$results")"
rm -f "$results"
