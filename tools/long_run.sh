#!/usr/bin/env bash
# Long-run check, on demand (not part of the test suite): runs quelvarn5 on a
# short recording for more than 27 hours of recording time (the reader gives
# silence after the end) and checks that a log line arrives for every hour of
# recording and that the resident memory stays flat.
#
# usage: bash tools/long_run.sh [HOURS]   (default 27.5)
# Environment: BUILD (default build-longrun) names the build directory.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
hours="${1:-27.5}"
build="$root/${BUILD:-build-longrun}"
work="$(mktemp -d "${TMPDIR:-/tmp}/qv_longrun.XXXXXX")"
pid=""
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF >/dev/null
cmake --build "$build" --target quelvarn5 gen_recording -j2 >/dev/null

mkdir -p "$work/My Recordings" "$work/temp/Calls"
"$build/gen_recording" --duration 20 --noise white,0.01 --calls 5,3,2 \
    "$work/My Recordings/Soundfile.wav"

final=$(awk -v h="$hours" 'BEGIN { printf "%.3f", h * 3600 }')
echo "running quelvarn5 $final (= $hours h of recording) in $work"
cd "$work"
start=$(date +%s.%N)
"$build/quelvarn5" "$final" &
pid=$!
samples="$work/rss.txt"
: >"$samples"
# Resident memory every two seconds while it runs.
while kill -0 "$pid" 2>/dev/null; do
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    lines=$({ cat temp/Calls/LogZera.txt 2>/dev/null || true; } | wc -l)
    [ -n "$rss" ] && echo "$(date +%s.%N) $rss $lines" >>"$samples"
    sleep 2
done
status=0
wait "$pid" || status=$?
pid=""
end=$(date +%s.%N)

log=temp/Calls/LogZera.txt
lines=$(wc -l <"$log")
# Steps run at the base times k*h below the final time, plus one: the hourly
# rate (every 9690 steps) is due at steps 0, 9690, 19380, ...
expected=$(awk -v T="$final" 'BEGIN {
    h = 8192 / 22050; n = 0
    for (k = 0; k * h < T * (1 - 1e-15); k++) n++
    n++                                      # the final step
    print int((n - 1) / 9690) + 1 }')
clips=$(ls temp/Calls | grep -c '^Zera_' || true)
elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
echo "exit status: $status"
echo "wall time: $elapsed s, real-time factor: $(awk -v T="$final" -v e="$elapsed" 'BEGIN { printf "%.0f", T / e }')x"
echo "log lines: $lines (expected $expected); clips: $clips"
# The first samples may be taken before the model has been built.
awk 'NR == 1 || NR == 3 { base = $2 } NR >= 3 { if ($2 > max) max = $2; if (min == "" || $2 < min) min = $2 } { last = $2 }
     END { if (min == "") { min = base; max = base }
           printf "resident memory (KiB) after start-up: first %d, last %d, min %d, max %d (%d samples, 2 s apart)\n", base, last, min, max, NR }' "$samples"
echo "first and last log lines:"
head -n 2 "$log"
tail -n 2 "$log"
ok=1
[ "$status" -eq 0 ] || ok=0
[ "$lines" -eq "$expected" ] || ok=0
# Flat memory: the last sample within 1 MiB of the first after start-up.
awk 'NR == 1 || NR == 3 { base = $2 } { last = $2 } END { exit (last - base > 1024) ? 1 : 0 }' "$samples" || ok=0
if [ "$ok" -eq 1 ]; then echo "LONG RUN OK"; else echo "LONG RUN FAILED"; exit 1; fi
