#!/usr/bin/env bash
# Runs the Slurm recipe for real: starts a one-node Slurm on this machine
# (munged with a key made for the run, slurmctld and slurmd with a minimal
# configuration, everything in a temporary folder), scans a small generated
# season as a job array of 4 shards with sbatch --wait, merges it in a job of
# its own, then once more through the recipe's own submit mode, and compares
# the merged tables and clips byte for byte with a single scan. Everything it
# started is stopped and removed at the end, whatever happens.
#
#   tools/cluster/slurm-local-test.sh [BUILD]    (as root; BUILD default: build)
#
# Needs the Debian packages slurm-wlm and munge, sox and flac.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
scan=$build/quelvarn5-scan
gen=$build/gen_recording
recipe=$root/tools/cluster/slurm-array.sbatch

if [ "$(id -u)" -ne 0 ]; then
    echo "slurm-local-test: run as root (slurmd starts jobs as their user)" >&2
    exit 2
fi
for tool in munged slurmctld slurmd sbatch scontrol sinfo squeue; do
    command -v "$tool" >/dev/null || { echo "slurm-local-test: $tool not found (apt-get install slurm-wlm munge)" >&2; exit 2; }
done
for f in "$scan" "$gen"; do
    [ -x "$f" ] || { echo "slurm-local-test: $f not built" >&2; exit 2; }
done

t=$(mktemp -d /tmp/qv-slurm.XXXXXX)
chmod 755 "$t"  # munged wants its socket's folder open to every user
export SLURM_CONF=$t/slurm.conf
started=$(date +%s)

say() { echo "slurm-local-test: $*"; }

stop_pidfile() {
    local f=$1 pid
    pid=$(cat "$f" 2>/dev/null) || return 0
    [ -n "$pid" ] || return 0
    for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.2
    done
    kill -TERM "$pid" 2>/dev/null || true
    sleep 1
    kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
    local status=$?
    set +e
    if [ -f "$t/slurm.conf" ]; then
        scancel --quiet --full --signal=KILL --user=root 2>/dev/null
        scontrol shutdown >/dev/null 2>&1
        stop_pidfile "$t/slurmd.pid"
        stop_pidfile "$t/slurmctld.pid"
    fi
    if [ -S "$t/munge.sock" ]; then
        munged --socket="$t/munge.sock" --stop >/dev/null 2>&1
    fi
    stop_pidfile "$t/munged.pid"
    if [ $status -ne 0 ]; then
        say "FAILED; daemon logs:"
        for log in "$t"/slurmctld.log "$t"/slurmd.log "$t"/munged.log "$t"/job-*.out; do
            [ -f "$log" ] && { echo "--- $log"; tail -n 20 "$log"; }
        done
    fi
    rm -rf "$t"
    exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A TCP port nobody listens on.
free_port() {
    local p
    for _ in $(seq 1 200); do
        p=$((20000 + RANDOM % 20000))
        if ! ss -Hltn "sport = :$p" 2>/dev/null | grep -q .; then
            echo "$p"
            return
        fi
    done
    echo "slurm-local-test: no free port" >&2
    return 1
}

say "munged"
dd if=/dev/urandom of="$t/munge.key" bs=1024 count=1 status=none
chmod 400 "$t/munge.key"
munged --force --key-file="$t/munge.key" --socket="$t/munge.sock" --pid-file="$t/munged.pid" \
    --log-file="$t/munged.log" --seed-file="$t/munged.seed"
for _ in $(seq 1 50); do [ -S "$t/munge.sock" ] && break; sleep 0.1; done

node=$(hostname -s)
ctldport=$(free_port)
dport=$(free_port)
while [ "$dport" = "$ctldport" ]; do dport=$(free_port); done
mkdir -p "$t/state" "$t/spool"
# Most of the machine's memory, in MiB, so that the recipe's request fits.
memory=$(awk '/^MemTotal:/ { print int($2 / 1024 * 0.9) }' /proc/meminfo)
: >"$t/plugstack.conf"
cat >"$t/slurm.conf" <<EOF
ClusterName=qvlocal
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctldport
SlurmdPort=$dport
AuthType=auth/munge
AuthInfo=socket=$t/munge.sock
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$t/state
SlurmdSpoolDir=$t/spool
SlurmctldPidFile=$t/slurmctld.pid
SlurmdPidFile=$t/slurmd.pid
SlurmctldLogFile=$t/slurmctld.log
SlurmdLogFile=$t/slurmd.log
PlugStackConfig=$t/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
MinJobAge=30
NodeName=$node NodeAddr=127.0.0.1 CPUs=$(nproc) RealMemory=$memory State=UNKNOWN
PartitionName=local Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF

say "slurmctld and slurmd on ports $ctldport, $dport"
slurmctld -c -i
slurmd
ready=0
for _ in $(seq 1 60); do
    if sinfo -h -o %T 2>/dev/null | grep -qx idle; then ready=1; break; fi
    sleep 0.5
done
[ $ready -eq 1 ] || { say "the node did not come up"; exit 1; }

say "recordings and a single scan"
bash "$root/tools/cluster/gen-season.sh" "$gen" "$t/rec"
st=0
"$scan" -j 2 -q -o "$t/single" "$t/rec" 2>"$t/single.err" || st=$?
[ $st -le 1 ] || { cat "$t/single.err"; say "single scan failed ($st)"; exit 1; }

same_as_single() {
    local out=$1 bad=0
    # Each task must have taken its own part: a marker from every shard of 4.
    local markers
    markers=$(cd "$out/shards" && echo *)
    [ "$markers" = "shard-1-of-4.done shard-2-of-4.done shard-3-of-4.done shard-4-of-4.done" ] ||
        { say "$out: shard markers are '$markers'"; return 1; }
    for f in detections.csv detections.selections.txt levels.csv; do
        cmp "$t/single/$f" "$out/$f" || bad=1
    done
    diff -r "$t/single/clips" "$out/clips" || bad=1
    [ $bad -eq 0 ] || { say "$out differs from the single scan"; return 1; }
    say "$out: tables and clips identical to the single scan"
}

say "job array of 4 shards (sbatch --wait)"
export QV_INPUT=$t/rec QV_SCAN=$scan
st=0
QV_OUTPUT=$t/out sbatch --wait --quiet --array=1-4 --cpus-per-task=1 --output="$t/job-%A_%a.out" "$recipe" || st=$?
# 1: a task's scan reported the empty recording as failed, as it should.
[ $st -le 1 ] || { say "array job ended with $st"; exit 1; }
[ ! -e "$t/out/detections.csv" ] || { say "a shard wrote the combined tables"; exit 1; }
QV_OUTPUT=$t/out sbatch --wait --quiet --output="$t/job-merge-%j.out" "$recipe"
same_as_single "$t/out"

say "the recipe's own submit mode (array + dependent merge)"
(cd "$t" && QV_OUTPUT=$t/out2 bash "$recipe" 4)
for _ in $(seq 1 240); do
    [ -z "$(squeue -h -o %i 2>/dev/null)" ] && break
    sleep 0.5
done
[ -z "$(squeue -h -o %i)" ] || { say "jobs still queued"; squeue; exit 1; }
same_as_single "$t/out2"

say "passed in $(($(date +%s) - started)) s"
