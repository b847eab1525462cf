#!/usr/bin/env bash
# A season scan as a Slurm job array: array task K scans shard K of N (N is
# the array's task count, K its position in the array, see --shard auto),
# every task writing its recordings' results into the one output folder on
# a file system that all nodes see; a last job, run after the whole array,
# merges them into the combined tables.
#
# Submit array and merge in one go (here 16 shards):
#   bash tools/cluster/slurm-array.sbatch 16
# or by hand:
#   jid=$(sbatch --parsable --array=1-16 tools/cluster/slurm-array.sbatch)
#   sbatch --dependency=afterany:$jid tools/cluster/slurm-array.sbatch
# When a task failed or ran out of time, submit the same array again, then
# the merge: finished recordings are skipped, so the shards that had finished
# end within seconds. (A lone index, --array=7, would be a split into one
# shard that takes on every recording not yet done.)
#
#SBATCH --job-name=quelvarn5-scan
#SBATCH --cpus-per-task=2
#SBATCH --mem-per-cpu=256M
#SBATCH --time=12:00:00
#SBATCH --output=%x-%j.out

# The one line to change: the recordings (a folder, or several separated by
# spaces) and the output folder, both on a shared file system.
QV_INPUT=${QV_INPUT:-/data/recordings/season-2026} QV_OUTPUT=${QV_OUTPUT:-/scratch/season-2026-scan}

# The program: on PATH, or give its full path in QV_SCAN.
QV_SCAN=${QV_SCAN:-quelvarn5-scan}

set -euo pipefail

if [ -z "${SLURM_JOB_ID:-}" ]; then
    # Not inside Slurm: submit the array and the merge that waits for it.
    shards=${1:-}
    case $shards in
        '' | *[!0-9]* | 0)
            echo "usage: bash $0 SHARDS   (submits a job array of SHARDS tasks and the merge after it)" >&2
            exit 2
            ;;
    esac
    export QV_INPUT QV_OUTPUT QV_SCAN
    array=$(sbatch --parsable --array=1-"$shards" "$0")
    array=${array%%;*}
    merge=$(sbatch --parsable --dependency=afterany:"$array" --job-name=quelvarn5-merge "$0")
    echo "submitted job array $array ($shards shards) and merge job ${merge%%;*}"
    echo "tables in $QV_OUTPUT when job ${merge%%;*} ends"
    exit 0
fi

# Several input folders are split on spaces on purpose.
# shellcheck disable=SC2086
if [ -n "${SLURM_ARRAY_TASK_ID:-}" ]; then
    # One shard: its recordings' results only. The combined tables are left
    # to the merge, so that no shard rewrites them while others still write.
    exec "$QV_SCAN" --shard auto -j "${SLURM_CPUS_PER_TASK:-1}" --quiet -o "$QV_OUTPUT" $QV_INPUT
else
    # After the whole array (afterany: recordings that failed in a shard still
    # leave the others to merge); the merge names shards that did not finish.
    exec "$QV_SCAN" --merge "$QV_OUTPUT"
fi
