#!/usr/bin/env bash
# Windows check: cross-builds quelvarn5.exe and the test suite for 64-bit
# Windows with Debian's MinGW-w64, runs every test program under wine, then
# runs the same recordings through the Linux and the Windows program and
# requires the same clips byte for byte, the same log values, the same
# messages and exit status.
#
#   bash tools/ci/windows.sh [BUILD_DIR]     (default: build-win)
#
# GoogleTest is built for the Windows target from Debian's googletest sources
# once, under BUILD_DIR/gtest. The Linux program to compare with is built in
# build-win-linux/ from the same sources.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
out="$root/${1:-build-win}"
jobs=2

export DEBIAN_FRONTEND=noninteractive
pkgs=(cmake make g++ g++-mingw-w64-x86-64-posix wine64 googletest)
. "$root/tools/ci/need-packages.sh"
need_packages "${pkgs[@]}"

wine=/usr/lib/wine/wine64
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
mkdir -p "$out"
# A wine prefix of our own, kept with the build; a console program needs no
# display. One wineserver for the whole script saves starting it per program.
export WINEPREFIX="$out/wineprefix" WINEDEBUG=-all DISPLAY=
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== preparing the wine prefix"
  "$wine" wineboot -i >/dev/null 2>&1 || true
fi
wineserver=/usr/lib/wine/wineserver
"$wineserver" -p 60 2>/dev/null || true
trap '"$wineserver" -k 2>/dev/null || true' EXIT
# The first program of a wine session starts wine's background services, and
# they keep its output open: start them here, on /dev/null, so that no pipe a
# test's output goes through stays open after the test.
"$wine" wineboot </dev/null >/dev/null 2>&1 || true

echo "== GoogleTest for the Windows target"
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
gtest="$out/gtest"
if [ "$(cat "$gtest/.version" 2>/dev/null)" != "$gtest_version" ]; then
  rm -rf "$gtest" "$out/gtest-build"
  cmake -S /usr/src/googletest -B "$out/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
  cmake --build "$out/gtest-build" -j"$jobs" >/dev/null
  cmake --install "$out/gtest-build" >/dev/null
  echo "$gtest_version" >"$gtest/.version"
fi

echo "== cross build (quelvarn5.exe, tools, tests)"
proj="$out/proj"
cmake -S "$root" -B "$proj" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DQV_SCAN=OFF -DQV_BENCH=OFF -DQV_TESTS=ON -DGTest_DIR="$gtest/lib/cmake/GTest" \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null
cmake --build "$proj" -j"$jobs"

# Nothing but Windows system DLLs: the one .exe runs on a bare machine.
echo "== quelvarn5.exe imports"
imports=$(x86_64-w64-mingw32-objdump -p "$proj/quelvarn5.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
echo "$imports" | sed 's/^/   /'
if echo "$imports" | grep -Eqv '^(kernel32|msvcrt|advapi32|user32|api-ms-win-.*)\.dll$'; then
  echo "quelvarn5.exe needs a DLL that Windows does not have" >&2
  exit 1
fi

echo "== tests under wine"
failed=()
for t in "$proj"/test_*.exe; do
  name=$(basename "$t" .exe)
  echo "-- $name"
  # Each program's tests in one wine process (ctest would start one per
# test; its list would be made under wine too, when ctest runs).
  if ! (cd "$proj" && QV_BINARY_DIR="$proj" timeout 900 "$wine" "$t" --gtest_brief=1); then
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed under wine: ${failed[*]}" >&2
  exit 1
fi

echo "== the same results on Linux and on Windows"
linux="$root/build-win-linux"
cmake -S "$root" -B "$linux" -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_SCAN=OFF -DQV_BENCH=OFF >/dev/null
cmake --build "$linux" --target quelvarn5 gen_recording -j"$jobs" >/dev/null
bash "$root/tools/ci/same-results.sh" "$linux" "$proj" "$wine"

echo "== Windows checks passed"
