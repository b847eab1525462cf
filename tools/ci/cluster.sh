#!/usr/bin/env bash
# CI: a scan split into shards gives the tables and clips of one scan of
# everything. On a small generated season: one full scan; 4 shards at once
# under GNU parallel into one shared folder (--shard auto/4 from parallel's
# job number), merged; the parallel recipe with separate shard folders
# (through --sshloginfile, this machine as the only host), gathered; each
# compared byte for byte with the full scan. Then the Slurm recipe on a
# one-node Slurm started here, when running as root.
#
#   bash tools/ci/cluster.sh BUILD        (BUILD holds quelvarn5-scan, gen_recording)
#
# Exits non-zero on any difference.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
scan=$build/quelvarn5-scan
gen=$build/gen_recording
for f in "$scan" "$gen"; do
    [ -x "$f" ] || { echo "cluster: $f not built" >&2; exit 1; }
done

# GNU parallel, and for the Slurm run the scheduler and its authentication.
pkgs=(parallel)
if [ "$(id -u)" -eq 0 ]; then pkgs+=(slurm-wlm munge); fi
missing=()
for p in "${pkgs[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

w=$(mktemp -d /tmp/qv-cluster.XXXXXX)
trap 'rm -rf "$w"' EXIT
say() { echo "cluster: $*"; }

same_as_single() {
    local out=$1 bad=0
    for f in detections.csv detections.selections.txt levels.csv; do
        cmp "$w/single/$f" "$out/$f" || bad=1
    done
    diff -r "$w/single/clips" "$out/clips" || bad=1
    [ $bad -eq 0 ] || { say "$out differs from the single scan"; exit 1; }
    say "$out: tables and clips identical to the single scan"
}

bash "$root/tools/cluster/gen-season.sh" "$gen" "$w/rec"
say "recordings: $(find "$w/rec" -type f | wc -l) files, $(du -sh "$w/rec" | cut -f1)"

# The season holds an empty recording on purpose: a scan that meets it ends
# with status 1, and the merged tables must still agree.
st=0
"$scan" -j 2 -q -o "$w/single" "$w/rec" || st=$?
[ $st -eq 1 ] || { say "single scan: status $st, expected 1 (the empty recording)"; exit 1; }
grep -q "SB_20260602_010000.wav" "$w/single/scan.log" || { say "the empty recording is not in scan.log"; exit 1; }

say "4 shards under GNU parallel into one folder"
st=0
parallel -N0 -j2 --halt never "$scan" --shard auto/4 -j 1 -q -o "$w/shared" "$w/rec" ::: 1 2 3 4 || st=$?
# parallel's status counts the shards that failed: the one with the empty file.
[ $st -eq 1 ] || { say "parallel: $st shards failed, expected 1"; exit 1; }
[ ! -e "$w/shared/detections.csv" ] || { say "a shard wrote the combined tables"; exit 1; }
markers=$(cd "$w/shared/shards" && echo *)
[ "$markers" = "shard-1-of-4.done shard-2-of-4.done shard-3-of-4.done shard-4-of-4.done" ] ||
    { say "shard markers: '$markers'"; exit 1; }
"$scan" --merge -q "$w/shared"
same_as_single "$w/shared"

say "the parallel recipe, separate shard folders, over --sshloginfile"
echo ":" >"$w/hosts"  # ":" is this machine, without ssh
st=0
bash "$root/tools/cluster/parallel.sh" --shards 4 --separate --sshloginfile "$w/hosts" --scan "$scan" \
    -o "$w/gathered" "$w/rec" || st=$?
[ $st -le 1 ] || { say "parallel.sh: status $st"; exit 1; }
same_as_single "$w/gathered"

if [ "$(id -u)" -ne 0 ]; then
    say "not root: the Slurm run is left out"
    exit 0
fi
say "Slurm job array on a one-node Slurm"
timeout 300 bash "$root/tools/cluster/slurm-local-test.sh" "$build"
