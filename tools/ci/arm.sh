#!/usr/bin/env bash
# ARM check: cross-builds everything (quelvarn5, the tools, quelvarn5-scan
# and the test suites) for 64-bit ARM Linux with Debian's aarch64 cross
# compiler, checks that the detector's code holds no fused multiply-add,
# runs the whole CTest suite under qemu-user, then runs the same recordings
# through the x86-64 and the ARM programs and requires the same results.
#
#   bash tools/ci/arm.sh [BUILD_DIR [X86_BUILD]]     (default: build-arm)
#
# The arm64 libraries are unpacked under BUILD_DIR/sysroot
# (tools/ci/arm-sysroot.sh, kept while the packages stay the same). X86_BUILD
# is a build of this tree for the machine itself holding quelvarn5,
# gen_recording and quelvarn5-scan (CI passes its release build); without
# one they are built in BUILD_DIR/x86.
#
# Under qemu-user without binfmt an ARM program cannot exec another ARM
# program: QUELVARN5_WORKER_LAUNCHER names qemu for the scanner's workers
# and for the programs the end-to-end tests start (the toolchain file puts
# it into every test's environment).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
out="$root/${1:-build-arm}"
x86=${2:-}
[ -n "$x86" ] && x86=$(cd "$x86" && pwd)
jobs=2
t0=$(date +%s)
elapsed() { echo "   ($(($(date +%s) - t0)) s so far)"; }

export DEBIAN_FRONTEND=noninteractive
pkgs=(cmake make g++ pkg-config g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user
      libgtest-dev libsndfile1-dev libsoxr-dev libpng-dev libhowardhinnant-date-dev tzdata libnova-dev
      libcpp-httplib-dev sox libsox-fmt-all flac)
. "$root/tools/ci/need-packages.sh"
need_packages "${pkgs[@]}"

mkdir -p "$out"
bash "$root/tools/ci/arm-sysroot.sh" "$out"
sysroot="$out/sysroot"
qemu=$(command -v qemu-aarch64)
# qemu takes the ARM loader and libraries from the sysroot, here and in
# every program started below.
export QEMU_LD_PREFIX="$sysroot"

# QV_ARM_TESTS=0 builds the programs alone and leaves out the test suite
# (about 18 minutes under the emulator): the fused multiply-add check and
# the comparisons of whole runs still run.
tests=${QV_ARM_TESTS:-1}
proj="$out/proj"
if [ "$tests" = 1 ]; then
  echo "== cross build (quelvarn5, tools, quelvarn5-scan, tests)"
  cmake -S "$root" -B "$proj" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
    -DQV_AARCH64_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=ON -DQV_BENCH=OFF >/dev/null
  cmake --build "$proj" -j"$jobs"
else
  echo "== cross build (quelvarn5, gen_recording, quelvarn5-scan)"
  cmake -S "$root" -B "$proj" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
    -DQV_AARCH64_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
  cmake --build "$proj" -j"$jobs" --target quelvarn5 gen_recording quelvarn5-scan
fi
elapsed

echo "== no fused multiply-add in the detector"
# The whole of quelvarn5's own code: the program links the C and C++
# libraries dynamically, so every function in its .text was compiled here
# from the project's sources (with the standard library's templates and
# inline functions it instantiates, which obey the same flags), save the
# C library's start-up code, which does no floating point. A hit is ours.
# The same for quelvarn5-scan, whose detector is the same code. The test
# first proves that it finds such instructions where they are.
fma_hits() {
  aarch64-linux-gnu-objdump -d --no-show-raw-insn "$1" | aarch64-linux-gnu-c++filt |
    awk '/^[0-9a-f]+ <.*>:$/ { fn = $0 } $2 ~ /^(fmadd|fmsub|fnmadd|fnmsub|fmla|fmls)$/ { print fn " " $2 " " $3 }'
}
probe="$out/fma-probe"
printf 'double f(double a, double b, double c) { return a * b + c; }\nvoid g(float* x, const float* y, float k) { for (int i = 0; i < 64; ++i) x[i] += k * y[i]; }\n' >"$probe.cpp"
aarch64-linux-gnu-g++ -O3 -ffp-contract=fast -c "$probe.cpp" -o "$probe.o"
if [ "$(fma_hits "$probe.o" | wc -l)" -lt 2 ]; then
  echo "the check finds no fused multiply-add where the compiler put some" >&2
  exit 1
fi
for prog in quelvarn5 quelvarn5-scan; do
  hits=$(fma_hits "$proj/$prog")
  functions=$(aarch64-linux-gnu-objdump -d "$proj/$prog" | grep -c '^[0-9a-f]* <.*>:$')
  if [ -n "$hits" ]; then
    echo "$prog: fused multiply-add instructions:" >&2
    echo "$hits" | head -20 >&2
    exit 1
  fi
  echo "   $prog: none in $functions functions"
done

if [ "$tests" = 1 ]; then
echo "== tests under qemu-user"
# CTest starts each test through the emulator the toolchain file names
# (qemu-aarch64 -L sysroot). Under qemu the whole suite takes about 18
# minutes on two cores, two thirds of it in these six, which run an hour or
# more of recording through the emulated detector or scanner (seconds each
# natively). QV_ARM_SKIP_LONG=1 leaves them out, and says so.
long='^(HourlyLevelTest\.FullModelHour|EndToEnd\.LogGetsALinePerHourOfRecording|ScanEndToEnd\.(InterruptWhilePicturesAreMadeEndsAtOnce|KilledScanLeavesNoWorkerAndResumes|ProgressMovesWithinARecordingAndSpeaksPlainToDumbTerminals|SeasonGivesNightsOccupancyAndThresholdsWithoutRescanning))$'
exclude=()
if [ "${QV_ARM_SKIP_LONG:-0}" = 1 ]; then
  echo "   left out (QV_ARM_SKIP_LONG=1): $(ctest --test-dir "$proj" -N -R "$long" | grep -c 'Test *#') long tests:"
  ctest --test-dir "$proj" -N -R "$long" | sed -n 's/^ *Test *#[0-9]*: /     /p'
  exclude=(-E "$long")
fi
ctest --test-dir "$proj" --output-on-failure -j"$jobs" --timeout 900 "${exclude[@]}"
elapsed
else
  echo "== tests under qemu-user: left out (QV_ARM_TESTS=0)"
fi

echo "== the same results on x86-64 and on ARM"
if [ -z "$x86" ]; then
  x86="$out/x86"
  cmake -S "$root" -B "$x86" -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
  cmake --build "$x86" --target quelvarn5 gen_recording quelvarn5-scan -j"$jobs" >/dev/null
fi
bash "$root/tools/ci/same-results.sh" "$x86" "$proj" "$qemu"
bash "$root/tools/ci/same-scan.sh" "$x86" "$proj" "$qemu"

echo "== ARM checks passed in $(($(date +%s) - t0)) s"
