#!/usr/bin/env bash
# One-command demonstration: builds quelvarn5, quelvarn5-scan and
# gen_recording; runs quelvarn5 itself on a short example recording with a
# few calls and a few sounds that must not trigger, in demo-run/, and lists
# the clips and the log; then scans a generated folder of recordings in several formats with
# recorder-style names (demo-run/season/) and prints the table of detections.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-demo"
run="$root/demo-run"

echo "== building (Release) in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF >/dev/null
cmake --build "$build" --target quelvarn5 quelvarn5-scan gen_recording -j2 >/dev/null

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
echo

season="$run/season"
echo "== a season of recordings in $season/recordings"
rm -rf "$season"
mkdir -p "$season/recordings/site-north" "$season/recordings/site-south"
# Night 1 at the north site: 40 s at 22050 Hz mono 16-bit, four calls.
"$build/gen_recording" --duration 40 --seed 3 --noise white,0.01 --calls 4,9,5 \
    "$season/recordings/site-north/20260601_213000.WAV" >/dev/null
# Night 1 at the south site: a 48 kHz stereo 24-bit recorder file (the
# time in its name is UTC), three calls and a 30 Hz sound that is no call.
"$build/gen_recording" --duration 30 --rate 48000 --channels 2 --seed 4 --noise pink,0.01 \
    --calls 3,8,4,0.25 --call 26,0.3,4750,30 "$season/tmp48.wav" >/dev/null
sox "$season/tmp48.wav" -b 24 "$season/recordings/site-south/SMU01234_20260601_194500Z.wav"
# Night 2 at the north site, as FLAC.
"$build/gen_recording" --duration 30 --rate 44100 --seed 5 --noise pink,0.01 --calls 2,10,6 "$season/tmp44.wav" >/dev/null
sox "$season/tmp44.wav" "$season/recordings/site-north/20260602_213000.flac"
# A file the recorder never finished: reported, and the scan goes on.
head -c 30 "$season/tmp44.wav" >"$season/recordings/site-south/SMU01234_20260602_194500Z.wav"
rm -f "$season"/tmp*.wav
(cd "$season/recordings" && find . -type f | sort | sed 's/^\.\//  /')

echo "== quelvarn5-scan --timezone +02:00 recordings -o scan   (in $season)"
cd "$season"
scan_status=0
"$build/quelvarn5-scan" --timezone +02:00 recordings -o scan || scan_status=$?
echo "exit status $scan_status (1 as it should be: the unfinished file is named, the others are scanned)"
echo "== scan/detections.csv"
cat scan/detections.csv
echo "== scan/scan.log"
cat scan/scan.log
echo "(open scan/detections.selections.txt in a spectrogram viewer, scan/index.html in a browser)"

# The demo worked when the program found the five calls and the scan did
# what it should: nine calls in the three good recordings, the broken one
# named as failed and the exit status saying so.
rows=$(($(wc -l <scan/detections.csv) - 1))
ok=1
[ "$status" -eq 0 ] && [ "$found" -eq 5 ] || ok=0
[ "$scan_status" -eq 1 ] && [ "$rows" -eq 9 ] || ok=0
grep -q "^failed	recordings/site-south/SMU01234_20260602_194500Z.wav" scan/scan.log || ok=0
if [ "$ok" -eq 1 ]; then
    echo "== demo finished: everything shown worked as it should"
    exit 0
fi
echo "== demo: something did not work as shown above (quelvarn5 status $status, $found clips; scan status $scan_status, $rows calls)" >&2
exit 1
