#!/usr/bin/env bash
# The Windows leg: cross-builds the library, its stand-ins and the test suite with Debian's mingw-w64,
# runs the suite under wine (headless), then writes the cross-platform recordings with the Windows and
# the Linux build and checks on Linux that both are valid and byte for byte the same.
#
#   tools/ci/windows.sh
#
# AVIWRITER_WINDOWS_BUILD_DIR  build directory (default: build-windows in the checkout); it also holds
#                              GoogleTest's cross build, the wine prefix, a Linux build and the recordings
# AVIWRITER_WINDOWS_CTEST_ARGS extra ctest arguments (default: -LE large, as on Linux)
# Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=${AVIWRITER_WINDOWS_BUILD_DIR:-$root/build-windows}
jobs=$(nproc 2>/dev/null || echo 2)
gtest_build=$build/googletest
linux_build=$build/linux
recordings=$build/recordings
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

step() { printf '\n== %s\n' "$*"; }

install_missing() {
  local missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v g++ >/dev/null || missing+=(g++)
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
  [ -x "$wine" ] || missing+=(wine64 wine)
  [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
  [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  [ -f /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
  command -v ffprobe >/dev/null || missing+=(ffmpeg)
  if [ ${#missing[@]} -gt 0 ]; then
    step "installing ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

start=$(date +%s)
install_missing
mkdir -p "$build"

# Wine runs without a display or a console and keeps its prefix in the build directory. The
# emulator carries this environment itself, so ctest runs from anywhere get the same; its launcher
# launches again a program that wine did not start, and never a test that ran.
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" AVIWRITER_WINE=$wine
unset DISPLAY WAYLAND_DISPLAY
launch=$root/tools/ci/wine-launch.sh
emulator="/usr/bin/env;WINEPREFIX=$WINEPREFIX;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;AVIWRITER_WINE=$wine;$launch"
finish_wine() { "$wineserver" -k 2>/dev/null || true; }
trap finish_wine EXIT

step "GoogleTest for Windows"
if [ ! -f "$gtest_build/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$gtest_build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest_build/install" >/dev/null
  cmake --build "$gtest_build" -j "$jobs" >/dev/null
  cmake --install "$gtest_build" >/dev/null
fi

step "wine prefix"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot --init >/dev/null 2>&1
  "$wineserver" -w
fi

# One wine session for the whole leg, kept until it ends: its services start once, and no test meets a
# session starting or ending. It is ready when its mount manager lists the volume of the build
# directory, which the C runtime's ftruncate looks up; a session whose mount manager did not come up
# (a new prefix on a loaded machine) is ended and started again.
step "wine session"
x86_64-w64-mingw32-g++-posix -O2 -static -o "$build/wine_ready.exe" "$root/tools/ci/wine_ready.cpp"
ready=false
for session in 1 2 3 4 5; do
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w
  "$wineserver" -p
  for _ in $(seq 30); do
    if (cd "$build" && "$wine" "$build/wine_ready.exe" >"$build/wine_ready.out" 2>&1); then
      ready=true
      break 2
    fi
    sleep 2
  done
  echo "wine session $session not ready after a minute: $(cat "$build/wine_ready.out")" >&2
done
$ready || { echo "no wine session became ready" >&2; exit 1; }

step "Windows build"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAVIWRITER_WINDOWS_PREFIXES="$gtest_build/install" "-DCMAKE_CROSSCOMPILING_EMULATOR=$emulator" \
  -DAVIWRITER_BUILD_TOOLS=OFF -DAVIWRITER_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"

# Everything the programs import must come with Windows itself or from this build.
for binary in "$build"/bin/*.dll "$build"/bin/*.exe; do
  x86_64-w64-mingw32-objdump -p "$binary" | sed -n 's/^\tDLL Name: //p' | while read -r dll; do
    case "$dll" in
      KERNEL32.dll | msvcrt.dll | USER32.dll | ADVAPI32.dll | SHELL32.dll | ole32.dll) ;;
      libaviwriter.dll | libKilnFoundation.dll | libquillon.dll) ;;
      *) echo "$(basename "$binary") imports $dll, which Windows does not provide" >&2; exit 1 ;;
    esac
  done
done

step "test suite under wine"
# Files an earlier run could not remove (Windows keeps open files) must not meet this run's names.
rm -rf "$build/tests/scratch"
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 ${AVIWRITER_WINDOWS_CTEST_ARGS:--LE large}

step "recordings: Windows and Linux builds"
cmake -S "$root" -B "$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAVIWRITER_BUILD_TOOLS=OFF -DAVIWRITER_BUILD_BENCH=OFF >/dev/null
cmake --build "$linux_build" -j "$jobs" --target write_recordings check_recordings >/dev/null
rm -rf "$recordings"
mkdir -p "$recordings/windows" "$recordings/linux"
"$launch" "$build/bin/write_recordings.exe" "$recordings/windows"
"$linux_build/tests/write_recordings" "$recordings/linux"

"$linux_build/tests/check_recordings" "$recordings/windows" "$recordings/linux"
for file in "$recordings"/linux/*; do
  cmp "$recordings/windows/$(basename "$file")" "$file"
done
for file in "$recordings"/windows/*; do
  if ! packets=$(ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets \
      -of compact=p=0:nk=1 "$file" 2>"$recordings/ffprobe.err") || [ -s "$recordings/ffprobe.err" ]; then
    echo "ffprobe on $(basename "$file"): $(cat "$recordings/ffprobe.err")" >&2
    exit 1
  fi
  echo "ffprobe $(basename "$file"): $(echo "$packets" | tr '\n' ' ')"
done
rm -rf "$recordings"

echo "Windows leg passed in $(( $(date +%s) - start )) s"
