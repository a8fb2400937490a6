#!/usr/bin/env bash
# Runs a Windows program of the test suite under wine, for ctest and for CMake's test discovery
# (windows.sh makes it the build's emulator). Each test program makes the file named in
# AVIWRITER_STARTED_MARK before its main (tests/compat/windows/PosixShim.h): a launch that leaves no such
# file never started the program, and is launched again, up to three times in all. A program that
# started is never run again, whatever its result.
#
# A test program also writes the status its main returned to AVIWRITER_EXIT_MARK
# (tests/compat/windows/TestMain.cpp). Where that status differs from wine's, wine failed after the
# program had returned (its own exit path, "wine client error"): the program's status is the result.
#
#   tools/ci/wine-launch.sh PROGRAM.exe [ARGUMENTS...]
#
# AVIWRITER_WINE  the wine loader (default: /usr/lib/wine/wine64)
set -uo pipefail
wine=${AVIWRITER_WINE:-/usr/lib/wine/wine64}
mark=$(mktemp -u "${TMPDIR:-/tmp}/wine-launch.XXXXXXXX")
exit_mark=$mark.exit
trap 'rm -f "$mark" "$exit_mark"' EXIT
# The program sees the files on wine's drive of the Unix root.
export AVIWRITER_STARTED_MARK="Z:$mark"
export AVIWRITER_EXIT_MARK="Z:$exit_mark"
status=1
for attempt in 1 2 3; do
  "$wine" "$@"
  status=$?
  if [ -e "$mark" ]; then
    returned=$(cat "$exit_mark" 2>/dev/null)
    if [[ "$returned" =~ ^[0-9]+$ ]] && [ "$returned" -ne "$status" ]; then
      echo "wine-launch: $(basename "$1") returned $returned, wine ended with status $status after it" >&2
      exit "$returned"
    fi
    exit "$status"
  fi
  echo "wine-launch: launch $attempt of $(basename "$1") ended (status $status) before the program started" >&2
  sleep 1
done
[ "$status" -ne 0 ] || status=1
exit "$status"
