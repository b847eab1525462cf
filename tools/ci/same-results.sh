#!/usr/bin/env bash
# Runs the same recordings through the Linux quelvarn5 and another build of
# it (Windows under wine, ARM under qemu-user) and requires the same
# outcome: the same clips byte for byte, the same values on every log line
# (the time text at the start of a line is the clock, not a result), the
# same messages and the same exit status.
#
#   bash tools/ci/same-results.sh LINUX_BUILD OTHER_BUILD [RUNNER]
#
# LINUX_BUILD holds quelvarn5 and gen_recording, OTHER_BUILD quelvarn5.exe
# or quelvarn5; RUNNER, the program that runs it, defaults to
# /usr/lib/wine/wine64.
set -euo pipefail

linux=$(cd "$1" && pwd)
other=$(cd "$2" && pwd)
runner=${3:-/usr/lib/wine/wine64}
exe="$other/quelvarn5.exe"
[ -f "$exe" ] || exe="$other/quelvarn5"
export WINEDEBUG=${WINEDEBUG:--all}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# case NAME ARGS... : a working directory per system, laid out as the program
# expects it, with the recording $work/NAME.wav (if any) and stop.txt when
# $work/NAME.stop exists.
run_case() {
  local name=$1
  shift
  for sys in linux other; do
    local dir="$work/$name/$sys"
    mkdir -p "$dir/My Recordings" "$dir/temp/Calls"
    [ -f "$work/$name.wav" ] && cp "$work/$name.wav" "$dir/My Recordings/Soundfile.wav"
    [ -f "$work/$name.stop" ] && : >"$dir/stop.txt"
    local status=0
    if [ $sys = linux ]; then
      (cd "$dir" && "$linux/quelvarn5" "$@" >../$sys.out 2>../$sys.err) || status=$?
    else
      (cd "$dir" && "$runner" "$exe" "$@" >../$sys.out 2>../$sys.err) || status=$?
    fi
    echo "$status" >"$work/$name/$sys.status"
    # Windows ends console lines with CR LF.
    sed -i 's/\r$//' "$work/$name/$sys.out" "$work/$name/$sys.err"
    # Log values: everything after the 24-character time text.
    if [ -f "$dir/temp/Calls/LogZera.txt" ]; then
      cut -c26- "$dir/temp/Calls/LogZera.txt" >"$work/$name/$sys.log"
    else
      : >"$work/$name/$sys.log"
    fi
    (cd "$dir/temp/Calls" && ls) >"$work/$name/$sys.files"
  done

  local d="$work/$name" ok=1
  for what in status out err log files; do
    if ! cmp -s "$d/linux.$what" "$d/other.$what"; then
      echo "   $name: $what differs" >&2
      diff "$d/linux.$what" "$d/other.$what" | head -5 >&2 || true
      ok=0
    fi
  done
  local clips=0
  while read -r f; do
    case $f in Zera_*.wav) ;; *) continue ;; esac
    clips=$((clips + 1))
    if ! cmp -s "$d/linux/temp/Calls/$f" "$d/other/temp/Calls/$f"; then
      echo "   $name: clip $f differs" >&2
      ok=0
    fi
  done <"$d/linux.files"
  local values
  values=$(tr -s ' \n' '  ' <"$d/linux.log")
  if [ $ok = 1 ]; then
    echo "   $name: same (status $(cat "$d/linux.status"), $clips clips, log values: ${values:-none})"
  else
    failures=$((failures + 1))
  fi
}

gen="$linux/gen_recording"

# An hour and a bit of recording time: six calls and a 30 Hz sound in pink
# noise, then silence; two log lines, the second over the whole hour.
"$gen" --duration 60 --seed 3 --noise pink,0.01 --calls 6,7,4,0.25 --call 50,0.3,4750,30 "$work/hour.wav" >/dev/null
run_case hour 3650

# 8-bit, a dense chorus: the valve drops calls past 24 in 20 seconds.
"$gen" --duration 45 --bits 8 --seed 4 --noise white,0.02 --calls 50,0.75,1,0.2,4600,70 "$work/chorus.wav" >/dev/null
run_case chorus 47

# Calls of every length the detector accepts, at edges of the band.
"$gen" --duration 40 --seed 5 --noise white,0.005 --call 2,0.1,4050,56 --call 8,0.4,5450,79 \
  --call 14,0.15,4750,67.5,0.9 --call 20,0.35,4300,60,0.05 --call 30,0.25,5000,75 "$work/edges.wav" >/dev/null
run_case edges 42

# The stop file ends a run without a final time.
"$gen" --duration 10 --seed 6 --noise white,0.01 --calls 2,3,2 "$work/stop.wav" >/dev/null
: >"$work/stop.stop"
run_case stop

# Failures: the message and status 1.
"$gen" --duration 2 --rate 44100 "$work/rate.wav" >/dev/null
run_case rate 5
run_case missing 5
run_case usage 5 80
run_case args 1 2 3

if [ $failures -gt 0 ]; then
  echo "the Linux results and those of $exe differ in $failures case(s)" >&2
  exit 1
fi
