#!/usr/bin/env bash
# Runs the benchmark comparisons (alternating sides, on the disk and on the memory filesystem) and
# writes BENCHMARKS.md at the project root.
#
# Environment: BUILD (build directory, default ../build-bench beside the project), ROUNDS (rounds per
# side, default 5), RUN_MIB (payload of one ratio run, default 2048), GROWTH_GIB (default "1 4 16"),
# DISK_DIR (a directory on the disk to test, default $BUILD/bench-scratch), SHM (memory filesystem,
# default /dev/shm), OUT (default BENCHMARKS.md at the project root), FINDINGS (hand-written text
# appended to the report, default bench/findings.md), BASELINE_REV (a revision of the project whose
# writer is measured as side "writer-two-writes": the last one that wrote a chunk as two writes, by
# default; empty skips it), BASELINE_SIDE (that side's name, default writer-two-writes), BASELINE_WHAT
# (what the report says of that writer),
# CHECKSUM_BASELINE_REV (the last revision whose chunks carried no checksums, measured as side
# "writer-without-checksums"; empty skips it),
# LONG_MIB (payload of the long disk runs of large frames, default 6144), SECTIONS (which parts to run,
# default "ratios long ffmpeg gst calls growth checksums inflight python micro"), APPEND (1: keep the earlier result lines and
# add to them), GST_FRAMES (720p frames of one aviwritersink-against-avimux run, default 400), PYTHON_MIB
# (payload of one Python-module run, default 1024), CPUS (a CPU list for taskset: the whole run is pinned
# there, away from what else runs on a shared machine; empty runs unpinned).
set -euo pipefail

if [[ -n ${CPUS:-} && -z ${AVIWRITER_BENCH_PINNED:-} ]]; then
  AVIWRITER_BENCH_PINNED=$CPUS exec taskset -c "$CPUS" "$0" "$@"
fi

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-$(dirname "$ROOT")/build-bench}
ROUNDS=${ROUNDS:-5}
RUN_MIB=${RUN_MIB:-2048}
GROWTH_GIB=${GROWTH_GIB:-1 4 16}
DISK_DIR=${DISK_DIR:-$BUILD/bench-scratch}
SHM=${SHM:-/dev/shm}
SHM_DIR=$SHM/aviwriter-bench-$$
OUT=${OUT:-$ROOT/BENCHMARKS.md}
FINDINGS=${FINDINGS:-$ROOT/bench/findings.md}
BASELINE_REV=${BASELINE_REV-f00c0b9}
BASELINE_SIDE=${BASELINE_SIDE:-writer-two-writes}
BASELINE_WHAT=${BASELINE_WHAT:-which wrote the held block and the buffer in two writes (see Findings)}
CHECKSUM_BASELINE_REV=${CHECKSUM_BASELINE_REV-40db514}
LONG_MIB=${LONG_MIB:-6144}
SECTIONS=${SECTIONS:-ratios long ffmpeg gst calls growth checksums inflight python micro}
GST_FRAMES=${GST_FRAMES:-400}
GST_OUT=$BUILD/bench-gst.md
INFLIGHT_OUT=$BUILD/bench-inflight.md
PYTHON_OUT=$BUILD/bench-python.md
PYTHON_MIB=${PYTHON_MIB:-1024}
STRACE_OUT=$BUILD/bench-strace.txt
APPEND=${APPEND:-0}
EXTRA_WRITER=
NOCRC_WRITER=
BIN=$BUILD/bench/aviwriter_bench
MICRO=$BUILD/bench/aviwriter_micro
RESULTS=$BUILD/bench-results.txt
GIB=$((1 << 30))

cleanup() { rm -rf "$DISK_DIR" "$SHM_DIR"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
# A command or path as the report shows it: relative to the project's root, never this machine's paths.
shown() {
  local text="$*"
  text=${text//$BUILD/$(realpath -m --relative-to="$ROOT" "$BUILD")}
  echo "${text//$ROOT/.}"
}

# --- build (bench targets only) ---
CONFIGURE=(cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DAVIWRITER_BUILD_TESTS=OFF -DAVIWRITER_BUILD_TOOLS=OFF)
BUILD_CMD=(cmake --build "$BUILD" --target aviwriter_bench aviwriter_micro -j 4)
log "configure and build"
"${CONFIGURE[@]}" >/dev/null
"${BUILD_CMD[@]}" >/dev/null

# build_writer REV NAME: the bench driver of the project at REV, built apart; prints its path, or
# nothing when REV is not in this checkout.
build_writer() {
  local copy=$BUILD/$2-src
  rm -rf "$copy" && mkdir -p "$copy"
  if git -C "$ROOT" archive "$1" | tar -x -C "$copy" 2>/dev/null; then
    log "build the writer of $1"
    cmake -S "$copy" -B "$BUILD/$2-build" -DCMAKE_BUILD_TYPE=Release -DAVIWRITER_BUILD_TESTS=OFF \
      -DAVIWRITER_BUILD_TOOLS=OFF >/dev/null
    cmake --build "$BUILD/$2-build" --target aviwriter_bench -j 4 >/dev/null
    echo "$BUILD/$2-build/bench/aviwriter_bench"
  else
    log "revision $1 is not in this checkout: its side is skipped"
  fi
}
wants() { [[ " $SECTIONS " == *" $1 "* ]]; }

# The writer as it was before chunks became one gathered write, and before chunks carried checksums.
[[ -n $BASELINE_REV ]] && EXTRA_WRITER=$(build_writer "$BASELINE_REV" baseline)
[[ -n $CHECKSUM_BASELINE_REV ]] && wants checksums && NOCRC_WRITER=$(build_writer "$CHECKSUM_BASELINE_REV" nocrc)

mkdir -p "$DISK_DIR" "$SHM_DIR"
[[ $APPEND == 1 ]] || : >"$RESULTS"

# The machine's load through the run, every 10 s (the 1-minute average): the report gives its range.
LOADS=$BUILD/bench-load.txt
: >"$LOADS"
(while :; do cut -d' ' -f1 /proc/loadavg >>"$LOADS"; sleep 10; done) &
LOAD_SAMPLER=$!
cleanup() { kill "$LOAD_SAMPLER" 2>/dev/null || true; rm -rf "$DISK_DIR" "$SHM_DIR"; }

# --- free space: the largest growth run plus a margin on the disk, two ratio files and a source in memory ---
free_bytes() { df -B1 --output=avail "$1" | tail -1 | tr -d ' '; }
largest=0
for g in $GROWTH_GIB; do ((g > largest)) && largest=$g; done
need_disk=$(((largest + 4) * GIB))
((need_disk < (LONG_MIB << 20) + 4 * GIB)) && need_disk=$(((LONG_MIB << 20) + 4 * GIB))
need_shm=$(((3 * RUN_MIB << 20) + GIB))
mem_avail=$(($(awk '/MemAvailable/ {print $2}' /proc/meminfo) * 1024))
if (($(free_bytes "$DISK_DIR") < need_disk)); then
  echo "run.sh: $DISK_DIR needs $((need_disk / GIB)) GiB free" >&2; exit 1
fi
if (($(free_bytes "$SHM_DIR") < need_shm || mem_avail < need_shm + 2 * GIB)); then
  echo "run.sh: $SHM needs $((need_shm / GIB)) GiB free and that much memory available" >&2; exit 1
fi

buffer_of() { echo $((($1 + 21 + 4095) / 4096 * 4096)); }
frames_for() { local buffer; buffer=$(buffer_of "$2"); echo $((($1 + buffer - 1) / buffer)); }

# run CMP TITLE ROUND SIDE VS DIR FRAMES FRAME [driver options...]: one recording, one result line.
run() {
  local cmp=$1 title=$2 round=$3 side=$4 vs=$5 dir=$6 frames=$7 frame=$8
  shift 8
  local bin=$BIN
  [[ $side == "$BASELINE_SIDE" ]] && bin=$EXTRA_WRITER
  [[ $side == writer-without-checksums* ]] && bin=$NOCRC_WRITER
  "$bin" run --dir "$dir" --frames "$frames" --frame "$frame" "$@" \
    --tag "cmp=$cmp title=${title// /_} round=$round side=$side vs=$vs" >>"$RESULTS"
}

# alternate CMP TITLE DIR FRAMES FRAME SIDE... : ROUNDS rounds of every side, the order reversed every
# other round so that no side always follows the same one. A side is NAME:VS:options (comma-separated).
alternate() {
  local cmp=$1 title=$2 dir=$3 frames=$4 frame=$5
  shift 5
  local sides=("$@") round i entry name vs opts
  for ((round = 1; round <= ROUNDS; round++)); do
    local order=()
    if ((round % 2)); then order=("${sides[@]}"); else for ((i = ${#sides[@]} - 1; i >= 0; i--)); do order+=("${sides[i]}"); done; fi
    for entry in "${order[@]}"; do
      IFS=: read -r name vs opts <<<"$entry"
      # shellcheck disable=SC2086
      run "$cmp" "$title" "$round" "$name" "$vs" "$dir" "$frames" "$frame" ${opts//,/ }
    done
  done
}

load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
SIZES=(8388608 1048576 65536 4096)
run_bytes=$((RUN_MIB << 20))
start=$(date +%s)

# --- 1 and 2: the writer against the unbuffered floor and the buffered loop ---
wants ratios && for where in disk shm; do
  dir=$DISK_DIR
  [[ $where == shm ]] && dir=$SHM_DIR
  for frame in "${SIZES[@]}"; do
    bytes=$run_bytes
    # Small frames on the disk are bound by the cost of each write: a shorter run keeps the time in hand.
    ((frame <= 4096)) && [[ $where == disk ]] && bytes=$((run_bytes / 8))
    frames=$(frames_for "$bytes" "$frame")
    # writer-sync-writes: the writer as where the kernel refuses io_uring, each checksum before its write.
    sides=("floor::--mode,floor" "writer:floor:--mode,writer" "floor+audio::--mode,floor,--audio"
      "writer+audio:floor+audio:--mode,writer,--audio" "writer-sync-writes:floor:--mode,writer,--sync-writes")
    if [[ $where == disk ]]; then
      # crc-pass: the chunk checksum alone over the same buffers, no file: what the writer's CPU may add.
      # floor-as-writer: the floor writing as the writer does (the room ahead in 16 MiB steps, each buffer
      # a block apart and the rest in one gathered write), no framing and no checksum: what the I/O
      # pattern costs on this disk, apart from the library's work.
      sides+=("buffered:floor:--mode,buffered" "crc-pass::--mode,crc"
        "floor-as-writer:floor:--mode,floor,--floor-room,--floor-gather")
      title="Disk ($(findmnt -no FSTYPE -T "$dir" | head -1)): writer and buffered loop against the unbuffered floor"
    else
      title="Memory filesystem ($(findmnt -no FSTYPE -T "$dir" | head -1)): writer against the unbuffered floor"
    fi
    [[ -n $EXTRA_WRITER ]] && sides+=("$BASELINE_SIDE:floor:--mode,writer")
    log "$where, frame $frame: $frames frames"
    alternate "c1-$where-$frame" "$title" "$dir" "$frames" "$frame" "${sides[@]}"
  done
done

# --- 1, long runs: the disk's noise averages out over longer runs, which large frames afford ---
wants long && for frame in 8388608 1048576; do
  frames=$(frames_for $((LONG_MIB << 20)) "$frame")
  sides=("floor::--mode,floor" "writer:floor:--mode,writer")
  [[ -n $EXTRA_WRITER ]] && sides+=("$BASELINE_SIDE:floor:--mode,writer")
  log "disk, long runs, frame $frame: $frames frames"
  alternate "c1-long-$frame" "Disk, long runs ($((LONG_MIB >> 10)) GiB a run): writer against the unbuffered floor" \
    "$DISK_DIR" "$frames" "$frame" "${sides[@]}"
done

# --- 3: against ffmpeg muxing the same frames and audio from a raw source in memory, output on the disk ---
wants ffmpeg && for frame in 1048576 65536; do
  frames=$(frames_for "$run_bytes" "$frame")
  src=(--source-video "$SHM_DIR/source.yuv" --source-audio "$SHM_DIR/source.pcm")
  log "ffmpeg, frame $frame: making the source"
  "$BIN" make-source --dir "$SHM_DIR" --frame "$frame" --frames "$frames" --audio "${src[@]}"
  s="--source-video,$SHM_DIR/source.yuv,--source-audio,$SHM_DIR/source.pcm"
  alternate "c3-$frame" "Against ffmpeg -c copy (source in memory, output on the disk, fsync counted)" \
    "$DISK_DIR" "$frames" "$frame" \
    "ffmpeg::--mode,ffmpeg,--audio,$s" "writer:ffmpeg:--mode,writer,--audio" \
    "writer-reading-source:ffmpeg:--mode,writer,--audio,$s" "floor:ffmpeg:--mode,floor,--audio"
  rm -f "$SHM_DIR/source.yuv" "$SHM_DIR/source.pcm"
done

# --- aviwritersink against avimux ! filesink, where the plugin builds (GStreamer's development files) ---
if wants gst; then
  : >"$GST_OUT"
  if cmake --build "$BUILD" --target gstaviwriter -j 4 >/dev/null 2>&1; then
    log "aviwritersink against avimux ! filesink"
    "$ROOT/bench/gst_compare.sh" "$BUILD" "$ROUNDS" "$GST_FRAMES" "$DISK_DIR" >"$GST_OUT"
  else
    echo "The GStreamer plugin is not built here (GStreamer's development files are missing)." >"$GST_OUT"
  fi
fi

# --- one recording against the device's limit: aviwrite mux --raw against fio, ffmpeg, concurrent recordings ---
if wants inflight; then
  : >"$INFLIGHT_OUT"
  cmake -S "$ROOT" -B "$BUILD" -DAVIWRITER_BUILD_TOOLS=ON >/dev/null
  cmake --build "$BUILD" --target aviwrite aviwriter_bench -j 4 >/dev/null
  if command -v fio >/dev/null; then
    log "one recording against fio, ffmpeg and concurrent recordings"
    "$ROOT/bench/inflight.sh" "$BUILD" "$DISK_DIR" "$SHM_DIR" "$ROUNDS" >"$INFLIGHT_OUT"
  else
    echo "fio is not installed here (apt-get install fio): the comparison with its jobs is skipped." >"$INFLIGHT_OUT"
  fi
fi

# --- the Python module against the C++ paths, cv2.VideoWriter and an ffmpeg pipe, where it builds ---
if wants python; then
  : >"$PYTHON_OUT"
  cmake -S "$ROOT" -B "$BUILD" -DAVIWRITER_BUILD_TOOLS=ON >/dev/null
  if cmake --build "$BUILD" --target aviwrite aviwriter_bench aviwriter_python_writer aviwriter_python_files -j 4 >/dev/null 2>&1; then
    log "the Python module against the C++ paths, cv2.VideoWriter and an ffmpeg pipe"
    /usr/bin/python3 "$ROOT/bench/python_compare.py" "$BUILD" "$ROUNDS" "$PYTHON_MIB" "$DISK_DIR" >"$PYTHON_OUT"
  else
    echo "The Python module is not built here (pybind11-dev, python3-dev and python3-numpy are missing)." >"$PYTHON_OUT"
  fi
fi

# --- 5: calls into the file-API layer, on the memory filesystem (three segments) ---
if wants calls; then
log "system calls"
frames=$(frames_for $((3 * GIB / 2)) 65536)
run calls "Calls into the file-API layer (1.5 GiB, 64 KiB frames, memory filesystem)" 1 writer "" "$SHM_DIR" "$frames" 65536 --mode writer
run calls "Calls into the file-API layer (1.5 GiB, 64 KiB frames, memory filesystem)" 1 writer+audio "" "$SHM_DIR" "$frames" 65536 --mode writer --audio
run calls "Calls into the file-API layer (1.5 GiB, 64 KiB frames, memory filesystem)" 1 floor+audio "" "$SHM_DIR" "$frames" 65536 --mode floor --audio
if command -v strace >/dev/null; then
  strace_frames=$(frames_for $((256 << 20)) 65536)
  strace -c -f -o "$STRACE_OUT" "$BIN" run --mode writer --audio --dir "$SHM_DIR" --frame 65536 --frames "$strace_frames" >/dev/null
fi
fi

# --- 4: growth on the disk ---
wants growth && for g in $GROWTH_GIB; do
  log "growth: $g GiB"
  frames=$(frames_for $((g * GIB)) 65536)
  run "growth-$g" "Growth on the disk (64 KiB frames with audio, one run each)" 1 writer "" "$DISK_DIR" "$frames" 65536 \
    --mode writer --audio --progress
done

# --- the cost of the chunk checksums: the writer against the one before them, same frames and audio ---
wants checksums && [[ -n $NOCRC_WRITER ]] && for where in disk shm; do
  dir=$DISK_DIR
  [[ $where == shm ]] && dir=$SHM_DIR
  for frame in 8388608 1048576 65536; do
    frames=$(frames_for "$run_bytes" "$frame")
    log "checksums, $where, frame $frame: $frames frames"
    alternate "c6-$where-$frame" "Chunk checksums, $where ($(findmnt -no FSTYPE -T "$dir" | head -1)): writer against the writer without them" \
      "$dir" "$frames" "$frame" "writer-without-checksums::--mode,writer,--audio" \
      "writer:writer-without-checksums:--mode,writer,--audio"
  done
done

# --- per-call costs (Google Benchmark) ---
log "micro benchmarks"
MICRO_OUT=$BUILD/bench-micro.txt
wants micro && AVIWRITER_MICRO_DIR=$SHM_DIR "$MICRO" --benchmark_min_time=0.3 >"$MICRO_OUT" 2>/dev/null

elapsed=$(($(date +%s) - start))
kill "$LOAD_SAMPLER" 2>/dev/null || true
log "done in $((elapsed / 60)) min $((elapsed % 60)) s; writing $OUT"

# --- the report ---
{
  echo "# Benchmarks"
  echo
  echo "Generated by \`bench/run.sh\` on $(date -u +%Y-%m-%d) in $((elapsed / 60)) min. Every ratio is the median of"
  echo "$ROUNDS rounds in which the sides alternate (the order reversed every other round); min–max of the"
  echo "per-round ratios in brackets. Each side writes the same bytes to a fresh file in the same directory,"
  echo "deleted after the round, and counts time to durable data (the driver fsyncs every file before it stops"
  echo "the clock). CPU is user + system of the recording process (for ffmpeg, of ffmpeg and the fsync)."
  echo "Frames go in host buffers of frame + 21 bytes rounded up to 4096 (a 4 KiB frame takes an 8 KiB"
  echo "buffer); the floor writes each buffer in one unbuffered write; audio is 48 kHz stereo 16-bit, 7680 bytes"
  echo "a frame at 25 frames/s, staged to one-second block-aligned writes by the floor as by the writer."
  [[ -n $EXTRA_WRITER ]] && {
    echo "Side writer is the library as it stands: each chunk, the held block in front of it, is one gathered"
    echo "write. Side $BASELINE_SIDE is the writer of $BASELINE_REV, built apart, $BASELINE_WHAT."
  }
  [[ -n $NOCRC_WRITER ]] && {
    echo "Side writer-without-checksums is the writer of $CHECKSUM_BASELINE_REV, built apart, whose chunks carried"
    echo "no CRC-32C in their fillers."
  }
  echo
  echo "## Machine"
  echo
  echo '```'
  echo "kernel:  $(uname -srm)"
  echo "cpu:     $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores"
  echo "memory:  $(free -g | awk '/Mem:/ {print $2}') GiB"
  echo "disk:    $(findmnt -no SOURCE,FSTYPE,OPTIONS -T "$DISK_DIR")"
  echo "memfs:   $(findmnt -no SOURCE,FSTYPE -T "$SHM_DIR" | head -1)"
  echo "block:   $(sed -n 's/.* block=\([0-9]*\) .*/\1/p' "$RESULTS" | sort -u | tr '\n' ' ')(unbuffered write unit the writer was given)"
  echo "ffmpeg:  $(ffmpeg -version | head -1)"
  echo "compiler: $(c++ --version | head -1)"
  echo "source:  $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$ROOT" diff --quiet HEAD -- Src avi wav platform CMakeLists.txt 2>/dev/null || echo ' with uncommitted changes to the library')"
  echo "load at start: $load_at_start (the machine and its disk are shared)"
  echo "load in the run: $(sort -g "$LOADS" | awk '{v[NR] = $1} END {printf "%s–%s, median %s (1-minute average every 10 s, %d samples)", v[1], v[NR], v[int((NR + 1) / 2)], NR}')"
  echo "pinned:  ${AVIWRITER_BENCH_PINNED:-no} (taskset -c; the machine has $(getconf _NPROCESSORS_ONLN) cores online)"
  echo '```'
  echo
  echo "## Results"
  "$BIN" summarize "$RESULTS" | sed 's/_/ /g'
  echo
  if [[ -s $GST_OUT ]]; then
    echo "### aviwritersink against avimux ! filesink (then a sync), the disk"
    echo
    cat "$GST_OUT"
    echo
  fi
  if [[ -s $INFLIGHT_OUT ]]; then
    echo "### One recording against the device's limit"
    echo
    cat "$INFLIGHT_OUT"
    echo
  fi
  if [[ -s $PYTHON_OUT ]]; then
    echo "### The Python module (\`bench/python_compare.py\`)"
    echo
    cat "$PYTHON_OUT"
    echo
  fi
  if wants calls; then
    echo "### System calls seen by strace (writer with audio, 256 MiB of 64 KiB frames, memory filesystem)"
    echo
    echo '```'
    if [[ -s $STRACE_OUT ]]; then grep -E 'calls|^-|write|lseek|fsync|total|openat' "$STRACE_OUT"; else echo "strace not installed"; fi
    echo '```'
    echo
  fi
  if wants micro; then
    echo "### Per-call costs (Google Benchmark, memory filesystem)"
    echo
    echo '```'
    [[ -s $MICRO_OUT ]] && grep -E '^(BM_|Benchmark|-)' "$MICRO_OUT"
    echo '```'
    echo
  fi
  if [[ -f $FINDINGS ]]; then cat "$FINDINGS"; echo; fi
  echo "## Reproduce"
  echo
  echo '```'
  shown "${CONFIGURE[*]}"
  shown "${BUILD_CMD[*]}"
  echo "CPUS=${AVIWRITER_BENCH_PINNED:-} BASELINE_REV=$BASELINE_REV CHECKSUM_BASELINE_REV=$CHECKSUM_BASELINE_REV ROUNDS=$ROUNDS RUN_MIB=$RUN_MIB \\"
  echo "  LONG_MIB=$LONG_MIB GROWTH_GIB=\"$GROWTH_GIB\" SECTIONS=\"$SECTIONS\" MUX_MIB=${MUX_MIB:-512} CONC_MIB=${CONC_MIB:-256} bench/run.sh"
  shown "# one recording: $BIN run --mode writer|floor|buffered|ffmpeg|crc --dir DIR --frame BYTES --frames N [--audio]"
  echo '```'
  echo
  shown "Raw result lines of this run: \`$RESULTS\` (one line a recording; \`aviwriter_bench summarize\` rebuilds the tables)."
} >"$OUT"
log "wrote $OUT"
