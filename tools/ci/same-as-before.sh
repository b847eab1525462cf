#!/usr/bin/env bash
# Runs the same season through two builds of quelvarn5-scan of different
# versions (a restructuring and the version before it) and requires the same
# outcome: every file of the output folders byte for byte (a result file's
# run time and peak memory are the machine's, not results), the same
# standard output, standard error and exit status of every command.
#
#   bash tools/ci/same-as-before.sh BEFORE_BUILD AFTER_BUILD
#
# Both builds hold quelvarn5-scan; BEFORE_BUILD also gen_recording. The
# season: 22050 Hz mono WAV, 48 kHz stereo FLAC, Ogg Vorbis and (when sox
# writes it) MP3 at three sites, a file cut short and one that is not audio;
# then a scan again, a merge with a threshold, review marks, an evaluation,
# two shards and their merge, and a prune.
set -euo pipefail

before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gen="$before/gen_recording"

mkdir -p "$work/in/north/A1" "$work/in/south" "$work/in/west"
"$gen" --duration 40 --seed 3 --noise white,0.01 --calls 4,9,5 "$work/in/north/A1/20260601_213000.WAV" >/dev/null
"$gen" --duration 25 --seed 7 --noise pink,0.02 --calls 3,7,3 "$work/in/north/A1/20260601_220000.WAV" >/dev/null
"$gen" --duration 30 --rate 48000 --channels 2 --seed 4 --noise pink,0.01 --calls 3,8,4,0.25 \
  --call 26,0.3,4750,30 "$work/tmp48.wav" >/dev/null
sox "$work/tmp48.wav" "$work/in/south/20260601_194500.flac"
"$gen" --duration 30 --rate 44100 --seed 5 --noise pink,0.01 --calls 2,10,6 "$work/tmp44.wav" >/dev/null
sox "$work/tmp44.wav" -C 6 "$work/in/south/20260602_194500.ogg"
if sox "$work/tmp44.wav" "$work/in/west/20260603_201500.mp3" 2>/dev/null; then :; else rm -f "$work/in/west/"*.mp3; fi
"$gen" --duration 20 --seed 9 --calls 2,6,2 "$work/tmp.wav" >/dev/null
head -c 300000 "$work/tmp.wav" >"$work/in/west/20260603_210000.wav"
echo "not a recording" >"$work/in/west/notes.wav"
rm -f "$work"/tmp*.wav
cat >"$work/sites.csv" <<'CSV'
folder,site,timezone,latitude,longitude
north/*,Moor A,Europe/Berlin,52.52,13.41
south,,America/New_York,40.7,-74.0
CSV

failures=0
differ() {
  echo "   $1 differs" >&2
  failures=$((failures + 1))
}

# step NAME ARGS...: runs the scanner of both builds in their own copy of the
# work folder and compares what it printed and its status.
step() {
  local name=$1
  shift
  local side
  for side in before after; do
    local exe=$before/quelvarn5-scan
    [ "$side" = after ] && exe=$after/quelvarn5-scan
    local rc=0
    # Both run under one path: the tables and results hold it.
    mv "$work/$side" "$work/run"
    (cd "$work/run" && "$exe" "$@" >"../$name.$side.out" 2>"../$name.$side.err") || rc=$?
    mv "$work/run" "$work/$side"
    echo "$rc" >"$work/$name.$side.rc"
  done
  for f in out err rc; do
    cmp -s "$work/$name.before.$f" "$work/$name.after.$f" || {
      differ "$name: $f"
      diff "$work/$name.before.$f" "$work/$name.after.$f" | head -5 >&2
    }
  done
}

result_fields() {
  grep -Ev '^(run_seconds|peak_rss_kib)	' "$1" | awk -F'\t' -v OFS='\t' '$1 == "file" { $4 = ""; $5 = "" } { print }'
}

# same_folder DIR: every file of DIR in both work folders.
same_folder() {
  local dir=$1
  (cd "$work/before/$dir" && find . -path ./.work -prune -o -type f -print | sort) >"$work/files.before"
  (cd "$work/after/$dir" && find . -path ./.work -prune -o -type f -print | sort) >"$work/files.after"
  cmp -s "$work/files.before" "$work/files.after" || { differ "$dir: list of files"; diff "$work/files.before" "$work/files.after" | head >&2; }
  local f n=0
  while IFS= read -r f; do
    [ -f "$work/after/$dir/$f" ] || continue
    n=$((n + 1))
    case $f in
      ./results/*)
        # A file's device and inode are its copy's, not results.
        cmp -s <(result_fields "$work/before/$dir/$f") <(result_fields "$work/after/$dir/$f") || differ "$dir/$f" ;;
      ./scan.log)
        # The run time column is the machine's.
        cmp -s <(cut -f1-5,7- "$work/before/$dir/$f") <(cut -f1-5,7- "$work/after/$dir/$f") || differ "$dir/$f" ;;
      *) cmp -s "$work/before/$dir/$f" "$work/after/$dir/$f" || differ "$dir/$f" ;;
    esac
  done <"$work/files.before"
  echo "   $dir: $n files compared"
}

mkdir -p "$work/before" "$work/after"
for side in before after; do cp -a "$work/in" "$work/sites.csv" "$work/$side/"; done

step scan -q -j 2 --timezone +02:00 --sites sites.csv --site-depth 1 in -o out
same_folder out
step again -q -j 2 --timezone +02:00 --sites sites.csv --site-depth 1 in -o out
same_folder out
# Marks on the first clips, one taken back; then the tables again with a threshold.
for side in before after; do
  awk -F, 'NR > 1 && NR <= 6 { m = (NR % 3 == 0) ? "not_call" : "call"; print $2 "," m ",tester,2026-06-02T08:00:0" NR "Z" }
           NR == 7 { print $2 ",,tester,2026-06-02T08:00:09Z" }' "$work/$side/out/detections.csv" >"$work/$side/marks.txt"
  { echo "clip,mark,reviewer,time"; cat "$work/$side/marks.txt"; } >"$work/$side/out/review.csv"
  rm "$work/$side/marks.txt"
done
step merge -q --merge --min-score 0.3 --sites sites.csv --site-depth 1 out
same_folder out
# Truth: the first half of the detections as Raven selections, and one call missed.
for side in before after; do
  awk -F'\t' 'NR == 1 || NR % 2 == 0' "$work/$side/out/detections.selections.txt" >"$work/$side/truth.selections.txt"
done
step evaluate --evaluate truth.selections.txt -o out
same_folder out
step shard1 -q -j 2 --timezone +02:00 --shard 1/2 in -o sharded
step shard2 -q -j 2 --timezone +02:00 --shard 2/2 in -o sharded
step shardmerge -q --merge sharded
same_folder sharded
for side in before after; do rm "$work/$side/in/north/A1/20260601_220000.WAV"; done
step prune -q -j 1 --timezone +02:00 --sites sites.csv --site-depth 1 --prune in -o out
same_folder out

if [ "$failures" -gt 0 ]; then
  echo "same-as-before: $failures difference(s)" >&2
  exit 1
fi
echo "same-as-before: the same files, output and status at every step"
