#!/usr/bin/env bash
# Scans the same folder with the x86-64 and another build of quelvarn5-scan
# (ARM under qemu-user) and requires the same outcome: exit status, the
# detections and their times, every table, scan.log and results (less run
# times and memory). Recordings the detector reads as they are (22050 Hz
# mono 16-bit WAV) must give the same clips, pictures and results byte for
# byte. Recordings decoded and resampled first (48 kHz stereo FLAC, Ogg
# Vorbis) go through libsoxr and the codecs, whose float code differs
# between processors: their clip samples that differ are counted (and by
# how much), and values measured on them (score parts, levels) may differ
# in their last digits, which is reported.
#
#   bash tools/ci/same-scan.sh X86_BUILD OTHER_BUILD RUNNER
#
# Each build holds quelvarn5-scan; X86_BUILD also gen_recording. RUNNER runs
# the other build's programs and its workers (QUELVARN5_WORKER_LAUNCHER).
# For the Windows build RUNNER is wine, which starts the workers itself:
# QV_OTHER_EXE=.exe names its program, and the paths it writes (Z:/... for
# the machine's /) are read back as Linux paths.
set -euo pipefail

x86=$(cd "$1" && pwd)
other=$(cd "$2" && pwd)
runner=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gen="$x86/gen_recording"

# 22050 Hz mono 16-bit WAV at one site; 48 kHz stereo FLAC and 44.1 kHz Ogg
# Vorbis at another.
mkdir -p "$work/in/north" "$work/in/south"
"$gen" --duration 40 --seed 3 --noise white,0.01 --calls 4,9,5 "$work/in/north/20260601_213000.WAV" >/dev/null
"$gen" --duration 30 --rate 48000 --channels 2 --seed 4 --noise pink,0.01 --calls 3,8,4,0.25 \
  --call 26,0.3,4750,30 "$work/tmp48.wav" >/dev/null
sox "$work/tmp48.wav" "$work/in/south/20260601_194500.flac"
"$gen" --duration 30 --rate 44100 --seed 5 --noise pink,0.01 --calls 2,10,6 "$work/tmp44.wav" >/dev/null
sox "$work/tmp44.wav" -C 6 "$work/in/south/20260602_194500.ogg"
rm -f "$work"/tmp*.wav

status_x86=0 status_other=0
(cd "$work" && "$x86/quelvarn5-scan" -q -j 2 --timezone +02:00 in -o out-x86 2>x86.err) || status_x86=$?
suffix=${QV_OTHER_EXE:-}
launcher=$runner
[ -n "$suffix" ] && launcher=
(cd "$work" && QUELVARN5_WORKER_LAUNCHER="$launcher" "$runner" "$other/quelvarn5-scan$suffix" -q -j 2 \
  --timezone +02:00 in -o out-other 2>other.err) || status_other=$?

failures=0
differ() {
  echo "   $1 differs" >&2
  failures=$((failures + 1))
}
[ "$status_x86" = "$status_other" ] || differ "exit status ($status_x86, $status_other)"
cmp -s "$work/x86.err" "$work/other.err" || differ "standard error"

a="$work/out-x86" b="$work/out-other"
(cd "$a" && find . -path ./.work -prune -o -type f -print | sort) >"$work/x86.files"
(cd "$b" && find . -path ./.work -prune -o -type f -print | sort) >"$work/other.files"
cmp -s "$work/x86.files" "$work/other.files" || { differ "list of files"; diff "$work/x86.files" "$work/other.files" | head >&2; }

# The run time and memory of each recording are the machine's, not results:
# scan.log's sixth column and the results' run_seconds and peak_rss_kib lines
# are left out, and so are the file's time and device in its identity.
runtime_free() {
  case $1 in
    ./scan.log) awk -F'\t' 'BEGIN { OFS = "\t" } !/^#/ { $6 = "" } { print }' "$2" ;;
    # The file's identity keeps its modification time and device as the
    # system gives them (Windows: to 100 ns, the volume's serial number).
    ./results/*) grep -Ev '^(run_seconds|peak_rss_kib)' "$2" |
                 awk -F'\t' 'BEGIN { OFS = "\t" } $1 == "file" { $3 = ""; $4 = "" } { print }' ;;
    *) cat "$2" ;;
  esac | sed 's#Z:/#/#g'
}
# Prints the largest relative difference between the numbers of two files
# that are the same but for them; fails if anything else differs.
near() {
  awk 'NR == FNR { a[FNR] = $0; n = FNR; next }
       { if (FNR > n) exit 1
         na = split(a[FNR], x, /[\t,:{}"\[\] ]+/); nb = split($0, y, /[\t,:{}"\[\] ]+/)
         if (na != nb) exit 1
         for (i = 1; i <= na; i++) {
           if (x[i] == y[i]) continue
           if (x[i] !~ /^-?[0-9.]+(e[-+]?[0-9]+)?$/ || y[i] !~ /^-?[0-9.]+(e[-+]?[0-9]+)?$/) exit 1
           d = x[i] - y[i]; if (d < 0) d = -d; s = x[i] < 0 ? -x[i] : x[i]; if (s < 1) s = 1
           if (d / s > m) m = d / s } }
       END { if (FNR != n) exit 1; printf "%.1e\n", m }' <(runtime_free "$1" "$2") <(runtime_free "$1" "$3")
}

pass_clips=0 other_clips=0 changed_clips=0 samples=0 changed_samples=0 largest=0
pictures=0 changed_pictures=0 near_files=0 near_most=0
while read -r f; do
  [ -f "$b/$f" ] || continue
  case $f in
    ./clips/south/*.wav)
      other_clips=$((other_clips + 1))
      # 16-bit samples after the 44-byte header, side by side.
      read -r n d m < <(paste <(od -An -v -w2 -t d2 -j 44 "$a/$f") <(od -An -v -w2 -t d2 -j 44 "$b/$f") |
        awk '{ n++; e = $1 - $2; if (e < 0) e = -e; if (e > 0) d++; if (e > m) m = e } END { print n + 0, d + 0, m + 0 }')
      samples=$((samples + n)) changed_samples=$((changed_samples + d))
      [ "$d" -gt 0 ] && changed_clips=$((changed_clips + 1))
      [ "$m" -gt "$largest" ] && largest=$m
      [ "$(wc -c <"$a/$f")" = "$(wc -c <"$b/$f")" ] || differ "length of clip $f" ;;
    ./clips/south/*.png)
      pictures=$((pictures + 1))
      cmp -s "$a/$f" "$b/$f" || changed_pictures=$((changed_pictures + 1)) ;;
    *)
      cmp -s <(runtime_free "$f" "$a/$f") <(runtime_free "$f" "$b/$f") && continue
      # Values measured on the resampled recordings (score parts, levels)
      # follow their samples; everything else is the same to the byte.
      case $f in
        ./results/south/*|./levels.csv|./index.html)
          if rel=$(near "$f" "$a/$f" "$b/$f"); then
            near_files=$((near_files + 1))
            near_most=$(awk -v a="$rel" -v b="$near_most" 'BEGIN { print (a + 0 > b + 0) ? a : b }')
            continue
          fi ;;
      esac
      differ "$f"
      diff <(runtime_free "$f" "$a/$f") <(runtime_free "$f" "$b/$f") | head -6 >&2 || true ;;
  esac
done <"$work/x86.files"

rows=$(($(wc -l <"$a/detections.csv") - 1))
echo "   scan: exit status $status_x86 on both, $rows detections; the same detections, times, tables and log"
echo "   22050 Hz WAV: clips, pictures, labels and results byte for byte the same"
echo "   resampled FLAC and Ogg: $other_clips clips, $changed_clips with differing samples;" \
     "$changed_samples of $samples samples differ, by at most $largest; $changed_pictures of $pictures pictures differ;" \
     "$near_files files differ only in values measured on them, by at most $near_most relative"
if [ $failures -gt 0 ]; then
  echo "the x86-64 and the other scan differ in $failures place(s)" >&2
  exit 1
fi
