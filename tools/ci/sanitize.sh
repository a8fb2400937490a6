#!/usr/bin/env bash
# The sanitizer leg: the whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer and
# run with leak detection, two recordings on two threads under ThreadSanitizer, then the fuzz targets
# for about two minutes. Exits non-zero on any finding.
#
#   tools/ci/sanitize.sh
#
# AVIWRITER_SANITIZE_BUILD_DIR  build directory of the suite (default: build-sanitize in the checkout)
# AVIWRITER_SANITIZE_CXX        its compiler (default: g++; clang's static ASan runtime cannot link the
#                               library's shared object, which is linked with -Wl,--no-undefined)
# AVIWRITER_SANITIZE_CTEST_ARGS extra ctest arguments (default: none, the whole suite, large tests too)
# AVIWRITER_TSAN_BUILD_DIR      build directory of the ThreadSanitizer test (default: build-tsan in the checkout)
# AVIWRITER_FUZZ_BUILD_DIR      build directory of the fuzz target (default: build-fuzz in the checkout)
# AVIWRITER_FUZZ_SECONDS        how long the fuzz target runs (default: 60)
# AVIWRITER_REPAIR_FUZZ_SECONDS how long the repair fuzz target runs (default: 30)
# AVIWRITER_CHECK_FUZZ_SECONDS  how long the check fuzz target runs (default: 20)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=${AVIWRITER_SANITIZE_BUILD_DIR:-$root/build-sanitize}
fuzz_build=${AVIWRITER_FUZZ_BUILD_DIR:-$root/build-fuzz}
fuzz_seconds=${AVIWRITER_FUZZ_SECONDS:-60}
repair_fuzz_seconds=${AVIWRITER_REPAIR_FUZZ_SECONDS:-30}
check_fuzz_seconds=${AVIWRITER_CHECK_FUZZ_SECONDS:-20}
cxx=${AVIWRITER_SANITIZE_CXX:-g++}
jobs=$(nproc 2>/dev/null || echo 2)

step() { printf '\n== %s\n' "$*"; }

install() {
  [ $# -gt 0 ] || return 0
  step "installing $*"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# What ./run installs for the suite, and clang with its sanitizer and libFuzzer runtimes for the fuzz target.
missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v "$cxx" >/dev/null || missing+=(g++)
command -v clang++ >/dev/null || missing+=(clang)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
[ -f /usr/include/CLI/CLI.hpp ] || missing+=(libcli11-dev)
command -v ffprobe >/dev/null || missing+=(ffmpeg)
gst-inspect-1.0 --exists avidemux 2>/dev/null || missing+=(gstreamer1.0-tools gstreamer1.0-plugins-good)
command -v pkg-config >/dev/null || missing+=(pkg-config)
install "${missing[@]}"
fuzzer_links() { echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
  clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null 2>/dev/null; }
if ! fuzzer_links; then
  install "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
  fuzzer_links || { echo "clang++ cannot link a libFuzzer target" >&2; exit 1; }
fi

# Findings stop the program that made them; leaks are findings. The package consumer is built without
# sanitizers but links the sanitized library, so its runtime comes late: let it.
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:verify_asan_link_order=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

step "the test suite under AddressSanitizer and UndefinedBehaviorSanitizer ($cxx)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" -DAVIWRITER_SANITIZE=ON -DAVIWRITER_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"
# A failing suite still lets the fuzz target run, so that one run reports both.
suite=0
# shellcheck disable=SC2086  # the extra arguments are words
ctest --test-dir "$build" --output-on-failure -j "$jobs" ${AVIWRITER_SANITIZE_CTEST_ARGS:-} || suite=$?

step "two recordings on two threads, and checksums on a sink's helper thread, under ThreadSanitizer"
tsan_build=${AVIWRITER_TSAN_BUILD_DIR:-$root/build-tsan}
cmake -S "$root" -B "$tsan_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" -DAVIWRITER_SANITIZE_THREAD=ON \
  -DAVIWRITER_BUILD_BENCH=OFF -DAVIWRITER_BUILD_TOOLS=OFF >/dev/null
cmake --build "$tsan_build" -j "$jobs" --target reliability_test sink_test
# The scratch directory is on the disk, where units from 512 KiB are checksummed beside their writes.
TSAN_OPTIONS=halt_on_error=1 AVIWRITER_TEST_DIR="$tsan_build/scratch" \
  "$tsan_build/tests/reliability_test" --gtest_filter='*TwoRecordingsOnTwoThreads*:*WithoutAsynchronousWrites*' || suite=$?
TSAN_OPTIONS=halt_on_error=1 AVIWRITER_TEST_DIR="$tsan_build/scratch" \
  "$tsan_build/tests/sink_test" --gtest_filter='*BesideItsWrite*' || suite=$?

step "aviwrite's read-ahead thread under ThreadSanitizer: demo, and mux of raw frames with a WAV"
tsan_tools=${AVIWRITER_TSAN_TOOLS_BUILD_DIR:-$root/build-tsan-tools}
cmake -S "$root" -B "$tsan_tools" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" -DAVIWRITER_SANITIZE_THREAD=ON \
  -DAVIWRITER_BUILD_BENCH=OFF -DAVIWRITER_BUILD_TESTS=OFF -DAVIWRITER_BUILD_GST=OFF >/dev/null
cmake --build "$tsan_tools" -j "$jobs" --target aviwrite
# In the build directory, on the disk (a /tmp in memory would take the other path).
tsan_out=$(mktemp -d "$tsan_tools/out.XXXXXX")
head -c $((512 * 60)) /dev/urandom >"$tsan_out/frames.yuv"
# Frames of 600 KiB: their checksums run on the sink's helper thread, beside the read-ahead.
head -c $((640 * 480 * 2 * 8)) /dev/urandom >"$tsan_out/large.yuv"
{ TSAN_OPTIONS=halt_on_error=1 "$tsan_tools/tools/aviwrite" demo --quiet --seconds 2 "$tsan_out/demo.avi" &&
  TSAN_OPTIONS=halt_on_error=1 "$tsan_tools/tools/aviwrite" demo --quiet --audio-only --seconds 3 "$tsan_out/tone.wav" &&
  TSAN_OPTIONS=halt_on_error=1 "$tsan_tools/tools/aviwrite" mux --quiet -o "$tsan_out/mux.avi" --raw "$tsan_out/frames.yuv" \
    --size 16x16 --audio "$tsan_out/tone.wav" &&
  TSAN_OPTIONS=halt_on_error=1 "$tsan_tools/tools/aviwrite" mux --quiet -o "$tsan_out/large.avi" --raw "$tsan_out/large.yuv" \
    --size 640x480; } || suite=$?
rm -rf "$tsan_out"

step "the fuzz target for ${fuzz_seconds}s"
cmake -S "$root/fuzz" -B "$fuzz_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$fuzz_build" -j "$jobs" --target aviwriter_fuzz aviwriter_repair_fuzz aviwriter_check_fuzz
# The seeds stay as they are in the tree: the run grows a copy. The writer's files go to memory.
work=$(mktemp -d)
files=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}" )/aviwriter-fuzz.XXXXXX")
trap 'rm -rf "$work" "$files"' EXIT
mkdir -p "$work/corpus" "$work/repair_corpus" "$work/check_corpus" "$fuzz_build/findings"
cp "$root"/fuzz/corpus/* "$work/corpus/"
cp "$root"/fuzz/repair_corpus/* "$work/repair_corpus/"
cp "$root"/fuzz/check_corpus/* "$work/check_corpus/"
fuzz=0
AVIWRITER_FUZZ_DIR=$files "$fuzz_build/aviwriter_fuzz" -max_total_time="$fuzz_seconds" -timeout=60 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$fuzz_build/findings/" "$work/corpus" || fuzz=$?
step "the repair fuzz target for ${repair_fuzz_seconds}s"
AVIWRITER_FUZZ_DIR=$files "$fuzz_build/aviwriter_repair_fuzz" -max_total_time="$repair_fuzz_seconds" -max_len=65536 \
  -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$fuzz_build/findings/repair-" \
  "$work/repair_corpus" || fuzz=$?
step "the check fuzz target for ${check_fuzz_seconds}s"
AVIWRITER_FUZZ_DIR=$files "$fuzz_build/aviwriter_check_fuzz" -max_total_time="$check_fuzz_seconds" -max_len=409600 \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$fuzz_build/findings/check-" \
  "$work/check_corpus" || fuzz=$?

if [ "$suite" -ne 0 ] || [ "$fuzz" -ne 0 ]; then
  [ "$suite" -eq 0 ] || echo "sanitizer leg: the test suite failed (ctest status $suite)" >&2
  [ "$fuzz" -eq 0 ] || echo "sanitizer leg: a fuzz target found a problem; its input is in $fuzz_build/findings" >&2
  exit 1
fi
echo "sanitizer leg: the suite passed and the fuzz targets ran ${fuzz_seconds}s, ${repair_fuzz_seconds}s and ${check_fuzz_seconds}s without a finding"
