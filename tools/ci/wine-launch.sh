#!/usr/bin/env bash
# Runs a Windows program of the test suite under wine, for ctest and for CMake's test discovery
# (windows.sh makes it the build's emulator). Each test program makes the file named in
# AVIWRITER_STARTED_MARK before its main (tests/compat/windows/PosixShim.h): a launch that leaves no such
# file never started the program, and is launched again, up to three times in all. A program that
# started is never run again, whatever its result.
#
#   tools/ci/wine-launch.sh PROGRAM.exe [ARGUMENTS...]
#
# AVIWRITER_WINE  the wine loader (default: /usr/lib/wine/wine64)
set -uo pipefail
wine=${AVIWRITER_WINE:-/usr/lib/wine/wine64}
mark=$(mktemp -u "${TMPDIR:-/tmp}/wine-launch.XXXXXXXX")
trap 'rm -f "$mark"' EXIT
# The program sees the file on wine's drive of the Unix root.
export AVIWRITER_STARTED_MARK="Z:$mark"
status=1
for attempt in 1 2 3; do
  "$wine" "$@"
  status=$?
  [ -e "$mark" ] && exit "$status"
  echo "wine-launch: launch $attempt of $(basename "$1") ended (status $status) before the program started" >&2
  sleep 1
done
[ "$status" -ne 0 ] || status=1
exit "$status"
