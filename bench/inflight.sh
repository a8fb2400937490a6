#!/usr/bin/env bash
# One recording against the device's own limit, side by side in one run, printed as Markdown:
#   - one `aviwrite mux --raw` against fio's single job (psync, io_uring at depth 1 and 4), same size;
#   - `aviwrite mux --raw` against `ffmpeg -c copy` + sync, on a quiet machine and beside a CPU load;
#   - 1, 2, 4, 8, 16 concurrent recordings against as many fio jobs (aggregate, slowest/fastest).
# Every side's time runs to durable data (a sync of its file). The source is random YUY2 720p frames
# in memory, so that reading it costs a copy, not the disk.
#
# Usage: bench/inflight.sh BUILD DISK_DIR SHM_DIR ROUNDS
# Environment: MUX_MIB (source of the single runs, default 512), CONC_MIB (one concurrent recording,
# default 256), CONC_COUNTS (default "1 2 4 8 16"), LOAD_PROCS (busy loops beside the loaded runs,
# default 4).
set -euo pipefail

BUILD=$1
DISK_DIR=$2
SHM_DIR=$3
ROUNDS=$4
MUX_MIB=${MUX_MIB:-512}
CONC_MIB=${CONC_MIB:-256}
CONC_COUNTS=${CONC_COUNTS:-1 2 4 8 16}
LOAD_PROCS=${LOAD_PROCS:-4}
AVIWRITE=$BUILD/tools/aviwrite
BENCH=$BUILD/bench/aviwriter_bench
LINES=$BUILD/bench-inflight.txt
: >"$LINES"

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
now() { date +%s.%N; }

frame=$((1280 * 720 * 2))
buffer=$(((frame + 21 + 4095) / 4096 * 4096))  # the writer's unit for such a frame: fio writes the same
frames=$(((MUX_MIB << 20) / frame))
bytes=$((frames * frame))
src=$SHM_DIR/inflight-source.yuv
head -c "$bytes" /dev/urandom >"$src"

# line CMP SIDE ROUND SECONDS BYTES
line() { echo "$1 $2 $3 $4 $5" >>"$LINES"; }

mux() {  # OUT: one recording of the source, then its sync
  "$AVIWRITE" mux --quiet --force -o "$1" --raw "$src" --size 1280x720 && sync "$1"
}
# The command's own time, Init to the end of Close, which returns with the data on the device: as fio's
# job runtime leaves out its start. From its summary line ("..., 0.6 s, 1733.2 MB/s").
mux_seconds() {  # OUT
  "$AVIWRITE" mux --force -o "$1" --raw "$src" --size 1280x720 |
    sed -n 's/.*, \([0-9.]*\) MB\/s$/\1/p' | awk -v b="$bytes" '{print b / 1e6 / $1}'
}
ffmpeg_copy() {
  ffmpeg -nostdin -y -v error -f rawvideo -pix_fmt yuyv422 -s 1280x720 -r 25 -i "$src" -c copy "$1" && sync "$1"
}
# fio's own runtimes of its jobs, in seconds, one a line: its start (a quarter of a second here, laying
# out files) is not the device's time.
fio_jobs() {  # FILE-PREFIX ENGINE DEPTH SIZE JOBS [UNIT]
  local json=$BUILD/bench-inflight-fio.json
  fio --name=one --filename_format="$1.\$jobnum" --rw=write --bs="${6:-$buffer}" --size="$4" --direct=1 --ioengine="$2" \
    --iodepth="$3" --numjobs="$5" --end_fsync=1 --output-format=json --output="$json" >/dev/null
  rm -f "$1".*
  python3 -c 'import json, sys
for job in json.load(open(sys.argv[1]))["jobs"]: print(job["job_runtime"] / 1000)' "$json"
}
timed() {  # CMP SIDE ROUND BYTES command...: one result line
  local cmp=$1 side=$2 round=$3 size=$4
  shift 4
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  line "$cmp" "$side" "$round" "$(echo "$t1 - $t0" | bc -l)" "$size"
}

fio_bytes=$(((bytes + buffer - 1) / buffer * buffer))
for ((round = 1; round <= ROUNDS; round++)); do
  log "single recording against fio, round $round"
  sides=(mux psync uring1 uring4)
  ((round % 2)) || sides=(uring4 uring1 psync mux)
  for side in "${sides[@]}"; do
    out=$DISK_DIR/inflight-$side
    case $side in
      mux) line single "aviwrite mux --raw" "$round" "$(mux_seconds "$out.avi")" "$bytes" ;;
      psync) line single "fio psync" "$round" "$(fio_jobs "$out" psync 1 "$fio_bytes" 1)" "$fio_bytes" ;;
      uring1) line single "fio io_uring depth 1" "$round" "$(fio_jobs "$out" io_uring 1 "$fio_bytes" 1)" "$fio_bytes" ;;
      uring4) line single "fio io_uring depth 4" "$round" "$(fio_jobs "$out" io_uring 4 "$fio_bytes" 1)" "$fio_bytes" ;;
    esac
    rm -f "$out" "$out.avi"
  done
done

for load in quiet loaded; do
  pids=()
  if [[ $load == loaded ]]; then
    for ((i = 0; i < LOAD_PROCS; i++)); do
      sh -c 'while :; do :; done' &
      pids+=($!)
    done
  fi
  for ((round = 1; round <= ROUNDS; round++)); do
    log "against ffmpeg -c copy, $load, round $round"
    for side in $( ((round % 2)) && echo "mux ffmpeg" || echo "ffmpeg mux"); do
      out=$DISK_DIR/inflight-$side.avi
      if [[ $side == mux ]]; then timed "ffmpeg-$load" "aviwrite mux --raw" "$round" "$bytes" mux "$out"
      else timed "ffmpeg-$load" "ffmpeg -c copy" "$round" "$bytes" ffmpeg_copy "$out"; fi
      rm -f "$out"
    done
  done
  for pid in "${pids[@]}"; do kill "$pid"; done
  wait 2>/dev/null || true
done

# N recordings at once, each its own file: each process's time, and the whole group's.
conc_frame=1048576
conc_buffer=$(((conc_frame + 21 + 4095) / 4096 * 4096))
conc_frames=$(((CONC_MIB << 20) / conc_buffer))
conc_bytes=$((conc_frames * conc_buffer))
group() {  # CMP SIDE ROUND N: the group's time is its slowest member's
  local cmp=$1 side=$2 round=$3 n=$4 i
  local times=$BUILD/bench-inflight-times
  rm -rf "$times" && mkdir -p "$times"
  if [[ $side == writer ]]; then
    # A start barrier, as fio's jobs begin together once set up: every process fills its frames, then
    # waits for the same moment; its time runs from that moment (lateness included) to the end of its
    # file's sync, Init to Close being inside it as fio's job runtime holds its writes and its fsync.
    local start_at
    start_at=$(echo "$(date +%s.%N) + 1 + 0.1 * $n" | bc -l)
    for ((i = 0; i < n; i++)); do
      "$BENCH" run --mode writer --dir "$DISK_DIR" --frame "$conc_frame" --frames "$conc_frames" --start-at "$start_at" |
        sed -n 's/.* wall_s=\([^ ]*\).* late_s=\([^ ]*\).*/\1 \2/p' | awk '{print $1 + $2}' >"$times/$i" &
    done
    wait
  else
    fio_jobs "$DISK_DIR/inflight-fio" psync 1 "$conc_bytes" "$n" "$conc_buffer" | awk -v d="$times" '{print > (d "/" NR)}'
  fi
  line "$cmp" "$side" "$round" "$(cat "$times"/* | sort -g | tail -1)" $((n * conc_bytes))
  line "$cmp-spread" "$side" "$round" "$(cat "$times"/* | sort -g | tail -1)" "$(cat "$times"/* | sort -g | head -1)"
}
for n in $CONC_COUNTS; do
  for ((round = 1; round <= ROUNDS; round++)); do
    log "$n concurrent recordings, round $round"
    for side in $( ((round % 2)) && echo "writer fio" || echo "fio writer"); do group "conc-$n" "$side" "$round" "$n"; done
  done
done
rm -f "$src"

# --- the tables: medians over the rounds; ratios are per round, against the first side named ---
median() { sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
table() {  # CMP REFERENCE-SIDE TITLE
  local cmp=$1 ref=$2 side
  echo "#### $3"
  echo
  echo "| side | MB/s (median) | seconds (median) | throughput against $ref, median [min–max] |"
  echo "|---|---|---|---|"
  awk -v c="$cmp" '$1 == c {s = $2; for (i = 3; i < NF - 2; i++) s = s "_" $i; print s}' "$LINES" | sort -u | while read -r side; do
    local name=${side//_/ }
    local secs mbs ratios
    secs=$(awk -v c="$cmp" -v s="$side" '{n = $2; for (i = 3; i < NF - 2; i++) n = n "_" $i} $1 == c && n == s {print $(NF - 1)}' "$LINES" | median)
    mbs=$(awk -v c="$cmp" -v s="$side" '{n = $2; for (i = 3; i < NF - 2; i++) n = n "_" $i} $1 == c && n == s {print $NF / $(NF - 1) / 1e6}' "$LINES" | median)
    ratios=$(awk -v c="$cmp" -v s="$side" -v r="$ref" '{n = $2; for (i = 3; i < NF - 2; i++) n = n "_" $i}
      $1 == c && n == s {t[$(NF - 2)] = $NF / $(NF - 1)} $1 == c && n == r {b[$(NF - 2)] = $NF / $(NF - 1)}
      END {for (k in t) if (k in b) print t[k] / b[k]}' "$LINES" | sort -g)
    printf '| %s | %.0f | %.2f | %.2f [%.2f–%.2f] |\n' "$name" "$mbs" "$secs" "$(echo "$ratios" | median)" \
      "$(echo "$ratios" | head -1)" "$(echo "$ratios" | tail -1)"
  done
  echo
}

echo "Source: $((bytes >> 20)) MiB of random 1280x720 YUY2 frames in memory; fio writes units of $buffer bytes"
echo "(the writer's for such a frame) with O_DIRECT and an fsync at the end, timed by its own job runtime (its"
echo "start, which lays out the file, is left out). Against fio, aviwrite is timed by its own summary (Init to the"
echo "end of Close, which returns with the data on the device); against ffmpeg, both are timed from their start"
echo "to the end of a sync of the file. $ROUNDS rounds, sides alternating."
echo
table single "fio_psync" "One recording against fio's single job, the same size on the disk"
table ffmpeg-quiet "ffmpeg_-c_copy" "aviwrite mux --raw against ffmpeg -c copy + sync, quiet machine"
table ffmpeg-loaded "ffmpeg_-c_copy" "aviwrite mux --raw against ffmpeg -c copy + sync, $LOAD_PROCS busy loops beside it"
echo "#### Concurrent recordings against as many fio jobs ($CONC_MIB MiB each, 1 MiB frames; fio psync, units of $conc_buffer bytes)"
echo
echo "Each recording is one \`aviwriter_bench run --mode writer\` process. They start together, as fio's jobs do:"
echo "each fills its frames, then waits for one moment named by the script (\`--start-at\`), and is timed from that"
echo "moment to the end of its file's sync (Init, the frames and Close inside). The group's time is its slowest"
echo "member's, as is fio's (one process, as many jobs, each timed by its job runtime); slowest/fastest is the"
echo "ratio of the members' times."
echo
echo "| recordings | writer MB/s aggregate | fio MB/s aggregate | writer against fio, median [min–max] | slowest/fastest writer | slowest/fastest fio |"
echo "|---|---|---|---|---|---|"
for n in $CONC_COUNTS; do
  agg() { awk -v c="conc-$n" -v s="$1" '$1 == c && $2 == s {print $5 / $4 / 1e6}' "$LINES" | median; }
  spread() { awk -v c="conc-$n-spread" -v s="$1" '$1 == c && $2 == s {print $4 / $5}' "$LINES" | median; }
  ratios=$(awk -v c="conc-$n" '$1 == c && $2 == "writer" {w[$3] = $5 / $4} $1 == c && $2 == "fio" {f[$3] = $5 / $4}
    END {for (k in w) if (k in f) print w[k] / f[k]}' "$LINES" | sort -g)
  printf '| %s | %.0f | %.0f | %.2f [%.2f–%.2f] | %.2f | %.2f |\n' "$n" "$(agg writer)" "$(agg fio)" \
    "$(echo "$ratios" | median)" "$(echo "$ratios" | head -1)" "$(echo "$ratios" | tail -1)" "$(spread writer)" "$(spread fio)"
done
echo
