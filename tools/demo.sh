#!/usr/bin/env bash
# One-command demonstration: builds quelvarn5 and gen_recording, makes a short
# example recording with a few calls and a few sounds that must not trigger,
# runs the detector on it in demo-run/ and lists the clips and the log.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-demo"
run="$root/demo-run"

echo "== building (Release) in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF >/dev/null
cmake --build "$build" --target quelvarn5 gen_recording -j2 >/dev/null

echo "== preparing $run"
rm -rf "$run"
mkdir -p "$run/My Recordings" "$run/temp/Calls"

# 45 s of light white noise. Five calls (4 to 5.5 kHz, band energy modulated
# at 55 to 80 Hz, 0.15 to 0.4 s long) and four sounds that must not trigger:
# an unmodulated tone in the band, a modulated sound below the band, a call
# modulated at 30 Hz, and a plain 1 kHz tone.
cat >"$run/scenario.txt" <<'EOF'
# gen_recording scenario: one option per line
duration 45
seed 42
noise white,0.01
call 3,0.2,4750,67.5      # call
tone 6,0.3,4750           # unmodulated tone in the band: no clip
call 9,0.3,4400,60        # call
call 12,0.3,1000,67.5     # modulated, but below the band: no clip
call 15,0.15,5100,72      # call
call 21,0.3,4750,30       # modulated at 30 Hz: no clip
call 27,0.4,4750,75,0.3   # call
tone 33,0.5,1000          # tone below the band: no clip
call 38,0.25,4600,65      # call
EOF
"$build/gen_recording" --scenario "$run/scenario.txt" --list "$run/My Recordings/Soundfile.wav"

echo "== running: quelvarn5 47   (in $run)"
cd "$run"
start=$(date +%s.%N)
status=0
"$build/quelvarn5" 47 || status=$?
end=$(date +%s.%N)
echo "exit status $status, $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }') s for 47 s of audio"

echo "== clips in temp/Calls (name: elapsed time h.mm.ss of the clip window, serial)"
found=0
for f in temp/Calls/Zera_*.wav; do
    [ -e "$f" ] || continue
    found=$((found + 1))
    bytes=$(wc -c <"$f")
    awk -v n="$f" -v b="$bytes" 'BEGIN { printf "  %-36s %6.3f s\n", n, (b - 44) / 2 / 22050 }'
done
echo "$found clip(s); the recording has 5 calls"

echo "== log temp/Calls/LogZera.txt (UTC time, mean band level in dB; -inf at the start of a run)"
cat temp/Calls/LogZera.txt
exit "$status"
