#!/usr/bin/env bash
# Windows check: cross-builds quelvarn5.exe, quelvarn5-scan.exe and the test
# suite for 64-bit Windows with Debian's MinGW-w64, runs every test program
# under wine, then runs the same recordings through the Linux and the
# Windows detector (the same clips byte for byte, the same log values,
# messages and exit status) and scans the same folder with both scanners
# (tools/ci/same-scan.sh). Last it makes the Windows zip (both programs,
# the README and the manual, the zone database, the licences of the
# libraries linked in), unpacks it and runs both programs from it under wine.
#
#   bash tools/ci/windows.sh [BUILD_DIR]     (default: build-win)
#   QV_WIN_ZIP_ONLY=1 bash tools/ci/windows.sh   the zip alone, no tests
#
# GoogleTest and the scanner's libraries (tools/ci/win-deps.sh) are built
# for the Windows target from Debian's sources once, under BUILD_DIR/gtest
# and BUILD_DIR/deps, and rebuilt only when their versions change. The Linux
# programs to compare with are built in build-win-linux/ from the same
# sources.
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

echo "== the scanner's libraries for the Windows target"
bash "$root/tools/ci/win-deps.sh" "$out/deps"
deps="$out/deps/prefix"

echo "== cross build (quelvarn5.exe, quelvarn5-scan.exe, tools, tests)"
proj="$out/proj"
tests=ON
[ -n "${QV_WIN_ZIP_ONLY:-}" ] && tests=OFF
PKG_CONFIG_LIBDIR="$deps/lib/pkgconfig" PKG_CONFIG_PATH= \
  cmake -S "$root" -B "$proj" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DQV_SCAN=ON -DQV_WIN_DEPS="$deps" -DQV_BENCH=OFF -DQV_TESTS=$tests -DGTest_DIR="$gtest/lib/cmake/GTest" \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null
cmake --build "$proj" -j"$jobs"

# Nothing but Windows' own DLLs: each .exe runs on a bare machine.
for exe in quelvarn5 quelvarn5-scan; do
  echo "== $exe.exe imports"
  imports=$(x86_64-w64-mingw32-objdump -p "$proj/$exe.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  echo "$imports" | sed 's/^/   /'
  if echo "$imports" | grep -Eqv '^(kernel32|msvcrt|advapi32|user32|shell32|shlwapi|ws2_32|api-ms-win-.*)\.dll$'; then
    echo "$exe.exe needs a DLL that Windows does not have" >&2
    exit 1
  fi
done

make_zip() {
  local name=quelvarn5-1.1-win64
  local stage="$out/zip/$name"
  rm -rf "$out/zip"
  mkdir -p "$stage/licenses"
  cp "$proj/quelvarn5.exe" "$proj/quelvarn5-scan.exe" "$stage/"
  cp "$root/README.md" "$stage/README.md"
  mkdir -p "$stage/docs"
  cp "$root"/docs/*.md "$stage/docs/"
  cp -r "$proj/tzdata" "$stage/tzdata"
  cp -r "$deps/share/licenses/." "$stage/licenses/"
  rm -f "$out/$name.zip"
  (cd "$out/zip" && cmake -E tar cf "$out/$name.zip" --format=zip "$name")
  echo "   $out/$name.zip: $(du -k "$out/$name.zip" | cut -f1) KiB"
  (cd "$out/zip" && find "$name" -maxdepth 2 | sort | sed 's/^/   /' | head -40)
}

if [ -n "${QV_WIN_ZIP_ONLY:-}" ]; then
  echo "== the Windows zip"
  make_zip
  exit 0
fi

echo "== tests under wine"
failed=()
for t in "$proj"/test_*.exe; do
  name=$(basename "$t" .exe)
  echo "-- $name"
  # Each program's tests in one wine process (ctest would start one per
# test; its list would be made under wine too, when ctest runs).
  if ! (cd "$proj" && QV_BINARY_DIR="$proj" timeout 2400 "$wine" "$t" --gtest_brief=1); then
    failed+=("$name")
  fi
done
# Ctrl-C reaches a program through its console: wine gives it one only on a
# terminal, so this test runs under script(1), alone.
echo "-- Ctrl-C on a console of its own"
need_packages bsdutils
rm -f "$proj/ctrl-c.xml"
QV_CONSOLE_STOP_TEST=1 script -qec "cd '$proj' && '$wine' test_platform.exe --gtest_filter=ProcessSet.Stop* \
  --gtest_output=xml:ctrl-c.xml" /dev/null </dev/null >/dev/null 2>&1 || true
if grep -q 'failures="0"' "$proj/ctrl-c.xml" 2>/dev/null && grep -q 'result="completed"' "$proj/ctrl-c.xml"; then
  echo "   the console's Ctrl-C was noted as a stop request and woke the wait"
else
  failed+=("ProcessSet.StopRequestIsNotedAndWakesTheWait (console)")
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed under wine: ${failed[*]}" >&2
  exit 1
fi

echo "== the same results on Linux and on Windows"
linux="$root/build-win-linux"
cmake -S "$root" -B "$linux" -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_SCAN=ON -DQV_BENCH=OFF >/dev/null
cmake --build "$linux" --target quelvarn5 gen_recording quelvarn5-scan -j"$jobs" >/dev/null
bash "$root/tools/ci/same-results.sh" "$linux" "$proj" "$wine"

echo "== the same scan on Linux and on Windows"
QV_OTHER_EXE=.exe bash "$root/tools/ci/same-scan.sh" "$linux" "$proj" "$wine"

echo "== the Windows zip, unpacked and run"
make_zip
check="$out/zip-check"
rm -rf "$check"
mkdir -p "$check"
(cd "$check" && cmake -E tar xf "$out/quelvarn5-1.1-win64.zip")
app="$check/quelvarn5-1.1-win64"
mkdir -p "$check/run/in/site" "$check/run/My Recordings" "$check/run/temp/Calls"
"$linux/gen_recording" --duration 20 --noise white,0.01 --calls 3,5,3 "$check/run/in/site/20260601_213000.wav" >/dev/null
cp "$check/run/in/site/20260601_213000.wav" "$check/run/My Recordings/Soundfile.wav"
(cd "$check/run" && "$wine" "$app/quelvarn5.exe" 25 >/dev/null)
[ "$(ls "$check/run/temp/Calls" | grep -c '\.wav$')" = 3 ] || { echo "quelvarn5.exe from the zip found no calls" >&2; exit 1; }
# A named zone: read from the zip's own zone database.
(cd "$check/run" && "$wine" "$app/quelvarn5-scan.exe" -q --timezone Europe/Berlin in -o out)
grep -q '2026-06-01T19:30' "$check/run/out/detections.csv" ||
  { echo "quelvarn5-scan.exe from the zip: no detections at 19:30 UTC" >&2; head -3 "$check/run/out/detections.csv" >&2; exit 1; }
echo "   both programs ran from the unpacked zip: 3 clips, and 3 detections at 21:30 Berlin time = 19:30 UTC"

echo "== Windows checks passed"
