#!/usr/bin/env bash
# Makes a small season of recordings to try the cluster recipes on:
# two sites, recorder-style names, a few lengths and formats (22050 Hz mono
# 16-bit WAV, 48 kHz stereo 24-bit WAV, FLAC, 8-bit), calls in light noise,
# and one empty file that the scan must report as failed.
#
#   tools/cluster/gen-season.sh GEN_RECORDING OUTDIR
#
# GEN_RECORDING is the build's gen_recording; needs sox (with FLAC).
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 GEN_RECORDING OUTDIR" >&2
    exit 2
fi
gen=$1
out=$2
mkdir -p "$out/site-a" "$out/site-b"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# name                             seconds seed calls (N,EVERY,START)   made as
while read -r name secs seed calls kind; do
    "$gen" --duration "$secs" --seed "$seed" --noise white,0.01 --calls "$calls" "$tmp/raw.wav" >/dev/null
    case $kind in
        wav16) cp "$tmp/raw.wav" "$out/$name" ;;
        wav48) "$gen" --duration "$secs" --seed "$seed" --rate 48000 --channels 2 --noise white,0.01 \
                   --calls "$calls" "$tmp/raw48.wav" >/dev/null
               sox "$tmp/raw48.wav" -b 24 "$out/$name" ;;
        flac)  sox "$tmp/raw.wav" "$out/$name" ;;
        wav8)  sox "$tmp/raw.wav" -b 8 "$out/$name" ;;
    esac
done <<'LIST'
site-a/20260601_210000.wav  24  1  5,4,2     wav16
site-a/20260601_213000.flac 12  2  2,5,3     flac
site-a/20260602_210000.wav  40  3  7,5,1.5   wav48
site-b/SB_20260601_220000.wav 6 4  1,1,2     wav8
site-b/SB_20260601_223000.wav 30 5 4,6,3     wav16
site-b/SB_20260602_000000.flac 9 6 2,3,2.5   flac
LIST
: >"$out/site-b/SB_20260602_010000.wav"  # empty: reported as failed
