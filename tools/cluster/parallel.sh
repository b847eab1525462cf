#!/usr/bin/env bash
# A season scan spread over machines with GNU parallel: N shards, run over
# ssh on the hosts listed in a file (one "cores/host" or "host" a line, ":"
# for this machine), then merged here into the combined tables.
#
#   tools/cluster/parallel.sh [--shards N] [--sshloginfile FILE] [--separate]
#                             [--scan PROGRAM] -o OUTDIR INPUT...
#
# Every host must see INPUT and OUTDIR under the same paths (a shared file
# system) and have the program (on PATH, or --scan /full/path). Each shard
# uses all cores of its host. Without --sshloginfile every shard runs on
# this machine, two at a time.
# --separate: each shard writes a folder of its own (OUTDIR.shard-K), and the
# merge gathers them into OUTDIR; otherwise all shards write into OUTDIR.
# A shard that fails is retried once; run the same command again to resume:
# finished recordings are skipped.
set -euo pipefail

usage() {
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
}

shards=4
loginfile=
separate=0
scan=quelvarn5-scan
outdir=
inputs=()
while [ $# -gt 0 ]; do
    case $1 in
        --shards) [ $# -ge 2 ] || usage; shards=$2; shift 2 ;;
        --sshloginfile) [ $# -ge 2 ] || usage; loginfile=$2; shift 2 ;;
        --separate) separate=1; shift ;;
        --scan) [ $# -ge 2 ] || usage; scan=$2; shift 2 ;;
        -o) [ $# -ge 2 ] || usage; outdir=$2; shift 2 ;;
        -h | --help) usage ;;
        --) shift; inputs+=("$@"); break ;;
        -*) echo "parallel.sh: unknown option $1" >&2; usage ;;
        *) inputs+=("$1"); shift ;;
    esac
done
case $shards in '' | *[!0-9]* | 0) echo "parallel.sh: --shards takes a number from 1" >&2; exit 2 ;; esac
[ -n "$outdir" ] && [ ${#inputs[@]} -gt 0 ] || usage

where=(-j2)
if [ -n "$loginfile" ]; then
    # One shard per host at a time: the scan itself runs a worker per core.
    where=(--sshloginfile "$loginfile" -j1)
fi

# {} is the shard number 1..N. -q quotes each argument for the (remote)
# shell, so paths with spaces reach the program unchanged.
if [ $separate -eq 1 ]; then
    dest="$outdir.shard-{}"
else
    dest="$outdir"
fi
status=0
parallel -q "${where[@]}" --retries 2 --halt never --line-buffer --tagstring 'shard {}' \
    "$scan" --shard {}/"$shards" --quiet -o "$dest" "${inputs[@]}" ::: $(seq 1 "$shards") || status=$?
# parallel's status is the number of shards that failed (a shard fails when
# one of its recordings cannot be scanned, too); merge what there is anyway.
if [ $status -ne 0 ]; then
    echo "parallel.sh: $status shard(s) reported failures (see above); merging what they wrote" >&2
fi

if [ $separate -eq 1 ]; then
    parts=()
    for k in $(seq 1 "$shards"); do parts+=("$outdir.shard-$k"); done
    "$scan" --merge -o "$outdir" "${parts[@]}" || status=$?
else
    "$scan" --merge "$outdir" || status=$?
fi
[ $status -eq 0 ] || exit 1
