#!/usr/bin/env bash
# A one-node SLURM cluster on this machine, for the tests of convert_many on a batch queue:
# munged, slurmctld and slurmd of Debian's munge and slurm-wlm packages (scripts/setup.sh installs
# them), every file of theirs (configuration, key, sockets, state, logs) in one folder, listening
# on loopback only. Nothing outside the folder is read or changed, so it runs beside anything the
# machine has.
#
#   scripts/slurm.sh start DIR [PID]
#                                starts the cluster in DIR (made if need be) and waits until its
#                                node takes jobs; prints the path to give as SLURM_CONF to sbatch,
#                                squeue and scancel. Exits non-zero, with the reason on standard
#                                error, where it cannot start (not root, a package missing, a
#                                daemon that fails), after stopping whatever it started. With a
#                                PID (a test session's), the cluster also stops once that process
#                                has ended, however it ended.
#   scripts/slurm.sh stop DIR    stops the daemons started in DIR, and any job still running
#
# slurmd starts jobs as their user, which needs root.
set -euo pipefail

usage() { sed -n '2,/^set -e/p' "$0" | grep '^#' >&2; exit 2; }
[ $# -eq 2 ] || [ $# -eq 3 ] || usage
action=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)
owner=${3:-}
self=$(readlink -f "$0")

stop() {
  local name pid
  # The watcher of an owning process, unless this is it.
  if [ -f "$dir/watcher.pid" ]; then
    pid=$(cat "$dir/watcher.pid")
    if [ "$pid" != "$$" ] && grep -qF "$dir" "/proc/$pid/cmdline" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
    rm -f "$dir/watcher.pid"
  fi
  # Every job first, while the daemons that end them are there.
  if [ -f "$dir/slurmctld.pid" ] && [ -f "$dir/slurm.conf" ]; then
    SLURM_CONF="$dir/slurm.conf" scancel --full --quiet --user="$(id -un)" 2>/dev/null || true
    for _ in $(seq 50); do
      [ -z "$(SLURM_CONF="$dir/slurm.conf" squeue -h -o %i 2>/dev/null)" ] && break
      sleep 0.1
    done
  fi
  for name in slurmd slurmctld munged; do
    [ -f "$dir/$name.pid" ] || continue
    pid=$(cat "$dir/$name.pid")
    # Only the daemon started here: its pid file, and a command line that names this folder.
    if [ -n "$pid" ] && grep -qF "$dir" "/proc/$pid/cmdline" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/$name.pid"
  done
  # Jobs that slurmd started and that outlived it (slurmstepd and the job's processes) carry this
  # cluster's configuration in their environment.
  local proc
  for proc in /proc/[0-9]*; do
    if { tr '\0' '\n' <"$proc/environ" | grep -qxF "SLURM_CONF=$dir/slurm.conf"; } 2>/dev/null; then
      kill -9 "${proc#/proc/}" 2>/dev/null || true
    fi
  done
}

fail() {
  echo "slurm: $*" >&2
  stop
  exit 1
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

if [ "$action" = stop ]; then
  stop
  exit 0
fi
[ "$action" = start ] || usage

[ "$(id -u)" = 0 ] || { echo "slurm: slurmd starts jobs as their user, which needs root" >&2; exit 1; }
for program in munged slurmctld slurmd sinfo; do
  command -v "$program" >/dev/null || PATH="$PATH:/usr/sbin"
  command -v "$program" >/dev/null ||
    { echo "slurm: $program not found (Debian's munge and slurm-wlm packages; scripts/setup.sh installs them)" >&2; exit 1; }
done
stop  # what an earlier start in this folder left

mkdir -p "$dir/state" "$dir/spool" "$dir/munge"
chmod 0700 "$dir/munge"
# A key of this cluster's own, so that nothing of the machine's munge is used.
[ -s "$dir/munge/munge.key" ] || head -c 1024 /dev/urandom >"$dir/munge/munge.key"
chmod 0400 "$dir/munge/munge.key"
munged --force --socket="$dir/munge/munge.socket" --key-file="$dir/munge/munge.key" \
  --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munge/munged.seed" \
  >"$dir/munged.out" 2>&1 || fail "munged did not start: $(tail -3 "$dir/munged.log" "$dir/munged.out" 2>/dev/null)"

node=tarnwick-node
# The node stands in for a cluster's: it offers 16 CPUs and 64 GB whatever this machine has (or
# the process may use: a test run on two cores still runs several jobs at once), and its jobs share
# the cores and the memory the kernel gives them.
cpus=16
memory=65536
cat >"$dir/slurm.conf" <<EOF
ClusterName=tarnwick-test
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmUser=root
AuthType=auth/munge
AuthInfo=socket=$dir/munge/munge.socket
CredType=cred/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
SwitchType=switch/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
SlurmdParameters=config_overrides
SlurmctldTimeout=30
SlurmdTimeout=30
InactiveLimit=0
KillWait=5
NodeName=$node NodeHostname=localhost NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=compute Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$dir/slurm.conf"

slurmctld -f "$SLURM_CONF" -i >"$dir/slurmctld.out" 2>&1 ||
  fail "slurmctld did not start: $(tail -3 "$dir/slurmctld.log" "$dir/slurmctld.out" 2>/dev/null)"
slurmd -f "$SLURM_CONF" -N "$node" >"$dir/slurmd.out" 2>&1 ||
  fail "slurmd did not start: $(tail -3 "$dir/slurmd.log" "$dir/slurmd.out" 2>/dev/null)"

for _ in $(seq 150); do
  state=$(sinfo -h -n "$node" -o %t 2>/dev/null || true)
  case "$state" in
    idle*|mix*|alloc*)
      if [ -n "$owner" ]; then
        # Detached from this shell and its session: it outlives them, and the owner alone.
        setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; exec bash "$2" stop "$3"' \
          watcher "$owner" "$self" "$dir" </dev/null >/dev/null 2>&1 &
        echo $! >"$dir/watcher.pid"
      fi
      echo "$SLURM_CONF"
      exit 0 ;;
  esac
  sleep 0.2
done
fail "the node did not come up (state '${state:-none}'): $(tail -3 "$dir/slurmd.log" "$dir/slurmctld.log" 2>/dev/null)"
