#!/usr/bin/env bash
# Quorvane's schedd side by side with a one-node Slurm on the same machine, in one run.
#
#   benchmarks/compare_slurm.sh [BUILD_DIR]
#
# Installs Debian's slurmctld, slurmd, slurm-client and munge when missing (root: apt-get),
# builds the benchmark programs in Release (BUILD_DIR, default build-bench, configured with
# -DQV_BUILD_BENCHMARKS=ON), then measures on both systems:
#   submission   N jobs (QV_BENCH_JOBS, default 2000) by K parallel clients (QV_BENCH_CLIENTS,
#                default "1 4 8 16"): sbatch --hold --wrap=true against qvsubmit (a process
#                per job on both sides), plus Quorvane's direct load generator; accepted
#                jobs per second and the 50th/99th percentile latency of one submission;
#                each measurement on an empty queue; the CPU time (user + system) each
#                sbatch / qvsubmit process used itself, per run;
#   query        a full job listing (squeue against qvq and the client API) with
#                QV_BENCH_QUERY_SIZES jobs queued (default "1000 10000 50000"), median of
#                QV_BENCH_REPEAT runs (default 5); at each size also the peak resident
#                memory (VmHWM) of slurmctld and of the schedd, and the API's allocations
#                per job;
#   restart      controller / schedd start to the first answered job query with
#                QV_BENCH_RESTART_SIZES jobs (default "10000 50000");
#   stop         SIGTERM to the exit of slurmctld / the schedd with as many jobs (held jobs
#                on the Slurm side); the schedd once with its central manager up and once
#                with it down (Slurm has no such peer: its one figure stands for both).
#   send-all     the whole queue shipped to the scheduler, QV_BENCH_SEND_ALL_SIZES jobs
#                (default "10000 50000"; sizes that are also query sizes are timed on the
#                query's queue): Quorvane's SendAllJobs from a ResetCM to the central-manager
#                stand-in's "SendAllJobs from node1: N jobs." line, against scontrol show job
#                over as many held jobs; medians of QV_BENCH_REPEAT runs.
#   status       the machines of a cluster, QV_BENCH_STATUS_SIZES machines (default
#                "1000 5000"): qvstatus against sinfo -N -l, and qvstatus -R and the API
#                machine query against scontrol show nodes; medians of QV_BENCH_REPEAT runs.
#                Quorvane's central manager holds the machines from one MachineUpdate each
#                (qvstatus_scale, as root); slurmctld has as many nodes in its slurm.conf
#                (all on 127.0.0.1, no slurmd).
#   reservations QV_BENCH_RESERVATIONS requests (default 1000) in disjoint windows by
#                QV_BENCH_RES_CLIENTS clients (default "1 8"): MakeReservationCmd through the
#                schedd and the central-manager stand-in against "scontrol create reservation
#                StartTime=now+<N>hours Duration=30 Nodes=ALL Users=root"; made per second and
#                the 50th/99th percentile of one request; then the restart with
#                QV_BENCH_STORED_RESERVATIONS stored reservations (default 10000) to the first
#                answered request (scontrol show reservation on the Slurm side).
#   end-to-end   QV_BENCH_E2E_JOBS trivial one-step jobs (default 1000) submitted by 4 clients,
#                from the first submission until the queue is empty: Quorvane's end_to_end
#                (16 Quorv_startd --simulate with 15 slots each, every state reported at once;
#                history off, and once with ACCT = A_ON) against sbatch --wrap=true into the
#                one-node Slurm emulating 240 CPUs (SlurmdParameters=config_overrides,
#                MinJobAge=2) until squeue is empty; jobs per second, and Quorvane's 50th/99th
#                percentile from a job's number to its end. The simulated startd starts no
#                process; slurmd forks true for every job.
#   launch       QV_BENCH_LAUNCH_JOBS sequential jobs (default 200) through the real startd
#                and starter (starter_launch, as root with the accounts qvtest and qvdaemon):
#                qvsubmit of a job that runs a program stamping its start and exit, to the
#                central manager's Completed, p50/p99; start order to program running against
#                a bare fork/exec with the same identity switch plus the round trips 88, 59 and
#                3 x 63 (the ratio; goal at most 2); against `srun true` wall time and `sbatch
#                --wrap=true` submission to the job's end (squeue no longer lists it, polled
#                every 10 ms), one after the other, on the 240-CPU slurmd of the end-to-end run.
# Slurm runs from a temporary directory: SlurmctldHost on 127.0.0.1, auth/munge with a
# private munged and key, no accounting, its own state, spool, pid and log files, ports
# QV_BENCH_SLURM_PORT and the next one (default 16817/16818). Quorvane's programs start their
# own munged, central manager and schedd on loopback addresses. Every process this script
# starts is stopped by its process id when it ends (also on error or interrupt).
# Prints one table: each figure for both systems and their ratio, and the core count.
# A quick run: QV_BENCH_JOBS=200 QV_BENCH_CLIENTS="1 8" QV_BENCH_QUERY_SIZES="1000"
#              QV_BENCH_RESTART_SIZES="1000" QV_BENCH_SEND_ALL_SIZES="1000"
#              QV_BENCH_STATUS_SIZES="1000" benchmarks/compare_slurm.sh
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-${QV_BENCH_BUILD:-$SRC/build-bench}}
JOBS=${QV_BENCH_JOBS:-2000}
CLIENTS=${QV_BENCH_CLIENTS:-"1 4 8 16"}
QUERY_SIZES=${QV_BENCH_QUERY_SIZES:-"1000 10000 50000"}
RESTART_SIZES=${QV_BENCH_RESTART_SIZES:-"10000 50000"}
SEND_ALL_SIZES=${QV_BENCH_SEND_ALL_SIZES:-"10000 50000"}
STATUS_SIZES=${QV_BENCH_STATUS_SIZES:-"1000 5000"}
RES_REQUESTS=${QV_BENCH_RESERVATIONS:-1000}
RES_CLIENTS=${QV_BENCH_RES_CLIENTS:-"1 8"}
RES_STORED=${QV_BENCH_STORED_RESERVATIONS:-10000}
E2E_JOBS=${QV_BENCH_E2E_JOBS:-1000}
LAUNCH_JOBS=${QV_BENCH_LAUNCH_JOBS:-200}
res_csv=$(echo $RES_CLIENTS | tr ' ' ',')
REPEAT=${QV_BENCH_REPEAT:-5}
CTLD_PORT=${QV_BENCH_SLURM_PORT:-16817}
SLURMD_PORT=$((CTLD_PORT + 1))

say() { printf '[compare_slurm] %s\n' "$*" >&2; }
die() { say "FAILED: $*"; exit 1; }

# ---- packages ----
need_pkgs=()
for p in slurmctld slurmd slurm-client munge; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need_pkgs+=("$p")
done
if [ ${#need_pkgs[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || die "missing packages; run: apt-get install -y ${need_pkgs[*]}"
  say "installing ${need_pkgs[*]}"
  # The packages' own service start is not wanted here (this script runs its own daemons).
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need_pkgs[@]}" >&2 ||
    { apt-get update >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need_pkgs[@]}" >&2; } ||
    die "apt-get install ${need_pkgs[*]}"
fi
SLURMCTLD=$(command -v slurmctld || echo /usr/sbin/slurmctld)
SLURMD=$(command -v slurmd || echo /usr/sbin/slurmd)
for t in "$SLURMCTLD" "$SLURMD" sbatch squeue scontrol; do
  command -v "$t" >/dev/null || die "$t not found"
done

# ---- Quorvane's benchmark programs (Release) ----
if [ ! -x "$BUILD/bin/submit_rate" ] || [ ! -x "$BUILD/bin/reservation_rate" ] || [ -n "${QV_BENCH_REBUILD:-}" ]; then
  say "building the benchmark programs in $BUILD (Release)"
  cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCHMARKS=ON \
        -DQV_BUILD_GUI=OFF >&2 || die "cmake configure"
fi
cmake --build "$BUILD" -j "$(nproc)" --target submit_rate query_latency restart_time send_all_jobs qvstatus_scale reservation_rate end_to_end \
  starter_launch qv_stamp >&2 || die "build"
QV_READY=1
for t in Quorv_schedd Quorv_negotiator qvsubmit qvq qvstatus Quorv_startd Quorv_starter qvcheckpriv; do
  cmake --build "$BUILD" -j "$(nproc)" --target "$t" >"$BUILD/compare_slurm.build.$t.log" 2>&1 ||
    { say "$t does not build (see $BUILD/compare_slurm.build.$t.log)"; [ "$t" = qvq ] || [ "$t" = qvstatus ] || QV_READY=0; }
done
BIN=$BUILD/bin

# ---- the temporary tree and the stop trap ----
T=$(mktemp -d /tmp/qvbench-slurm-XXXXXX)
chmod 0755 "$T"
PIDS=()
CTLD_PID=""
cleanup() {
  local rc=$?
  set +e
  for p in "${PIDS[@]}" $CTLD_PID; do
    [ -n "$p" ] && kill -0 "$p" 2>/dev/null && kill -TERM "$p" 2>/dev/null
  done
  for p in "${PIDS[@]}" $CTLD_PID; do
    [ -n "$p" ] || continue
    for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$p" 2>/dev/null && kill -KILL "$p" 2>/dev/null
  done
  [ -f "$T/munge/munged.pid" ] && bash "$SRC/tests/fixtures/munged.sh" stop "$T/munge" >/dev/null 2>&1
  if [ -z "${QV_BENCH_KEEP:-}" ]; then rm -rf "$T"; else say "kept $T"; fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

RESULTS=$T/results
: >"$RESULTS"
for f in qv.submit qv.query qv.restart qv.sendall; do : >"$T/$f"; : >"$T/$f.err"; done
record() { echo "$1 $2 $3" >>"$RESULTS"; }   # system figure value

# Reads "RESULT k=v ..." lines; prints the value of key in the line matching all filters.
result_field() {   # file key filter...
  local file=$1 key=$2
  shift 2
  local line
  line=$(grep '^RESULT ' "$file" | { local l; while read -r l; do
      local ok=1 f
      for f in "$@"; do [[ " $l " == *" $f "* ]] || ok=0; done
      [ $ok -eq 1 ] && echo "$l"
    done; } | tail -1)
  [ -n "$line" ] || return 1
  local w
  for w in $line; do [[ $w == "$key="* ]] && { echo "${w#*=}"; return 0; }; done
  return 1
}

# A process's peak resident memory (VmHWM) in MiB, or "-".
# The p-th percentile (nearest rank) of a file of microsecond values, in ms; "-" for none.
pct_ms() {   # p file
  sort -n "$2" | awk -v p="$1" '{ v[NR] = $1 } END {
    if (NR == 0) { print "-"; exit }
    r = int((p / 100) * NR + 0.999999); if (r < 1) r = 1; if (r > NR) r = NR
    printf "%.3f", v[r] / 1000 }'
}
peak_rss_mib() {
  awk '/^VmHWM:/ { printf "%.1f", $2 / 1024; found = 1 } END { if (!found) print "-" }' "/proc/$1/status" 2>/dev/null || echo -
}

# ---- Slurm ----
say "starting a private munged"
bash "$SRC/tests/fixtures/munged.sh" start "$T/munge" >/dev/null || die "munged"
MUNGE_SOCK=$T/munge/munge.socket
mkdir -p "$T/state" "$T/slurmd"
HOST=$(hostname -s)
cat >"$T/slurm.conf" <<EOF
ClusterName=qvbench
SlurmctldHost=$HOST(127.0.0.1)
SlurmctldPort=$CTLD_PORT
SlurmdPort=$SLURMD_PORT
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$MUNGE_SOCK
StateSaveLocation=$T/state
SlurmdSpoolDir=$T/slurmd
SlurmctldPidFile=$T/slurmctld.pid
SlurmdPidFile=$T/slurmd.pid
SlurmctldLogFile=$T/slurmctld.log
SlurmdLogFile=$T/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
SchedulerParameters=batch_sched_delay=0,sched_min_interval=0
MaxJobCount=100000
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
NodeName=qvbench1 NodeAddr=127.0.0.1 NodeHostname=$HOST CPUs=$(nproc) State=UNKNOWN
PartitionName=bench Nodes=qvbench1 Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$T/slurm.conf

# Polls every 10 ms up to limit seconds until the command succeeds.
poll() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  while [ $SECONDS -lt $end ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.01
  done
  "$@" >/dev/null 2>&1
}

# Starts slurmctld in the foreground mode as a child of this script; extra arguments (-c:
# clean start, no saved state) are passed on.
start_ctld() {
  "$SLURMCTLD" -D -f "$SLURM_CONF" "$@" >>"$T/slurmctld.out" 2>&1 &
  CTLD_PID=$!
}
stop_ctld() {
  [ -n "$CTLD_PID" ] || return 0
  kill -TERM "$CTLD_PID" 2>/dev/null || true
  wait "$CTLD_PID" 2>/dev/null || true
  CTLD_PID=""
}
# A fresh controller with an empty queue. The saved state goes first: a clean start would
# otherwise purge the files of every job of the last queue one by one before it answers.
fresh_ctld() {
  stop_ctld
  rm -rf "${T:?}/state"
  mkdir -p "$T/state"
  start_ctld -c
  poll 60 squeue -h || die "slurmctld did not answer; $(tail -5 "$T/slurmctld.log" 2>/dev/null)"
}
slurm_count() { squeue -h -o %i 2>/dev/null | wc -l; }

say "starting slurmctld and slurmd on 127.0.0.1:$CTLD_PORT/$SLURMD_PORT"
fresh_ctld
"$SLURMD" -D -f "$SLURM_CONF" -N qvbench1 >>"$T/slurmd.out" 2>&1 &
PIDS+=($!)
poll 30 bash -c "sinfo -h -o %T -n qvbench1 | grep -qv -e down -e unk" ||
  say "slurmd did not report (the node state does not matter for held jobs)"

SBATCH=(sbatch --hold --wrap=true -o /dev/null)
for k in $CLIENTS; do
  fresh_ctld
  say "Slurm: $JOBS jobs, $k clients"
  "$BIN/submit_rate" --exec --jobs "$JOBS" --clients "$k" -- "${SBATCH[@]}" >"$T/slurm.submit.$k"
  record slurm "submit.$k.rate" "$(result_field "$T/slurm.submit.$k" rate)"
  record slurm "submit.$k.p50" "$(result_field "$T/slurm.submit.$k" p50_ms)"
  record slurm "submit.$k.p99" "$(result_field "$T/slurm.submit.$k" p99_ms)"
  record slurm "submit.$k.failed" "$(result_field "$T/slurm.submit.$k" failed)"
  record slurm "submit.$k.cpu" "$(result_field "$T/slurm.submit.$k" cpu_ms_per_run)"
done

# Queue to a size (16 parallel sbatch), then list it.
slurm_fill() {
  local target=$1 have
  have=$(slurm_count)
  if [ "$have" -lt "$target" ]; then
    "$BIN/submit_rate" --exec --jobs $((target - have)) --clients 16 -- "${SBATCH[@]}" >/dev/null
  fi
  have=$(slurm_count)
  [ "$have" -ge "$target" ] || die "Slurm holds $have jobs, $target wanted"
}
# The whole queue as the scheduler's side sees it: every job in full.
slurm_show_all() {
  local n=$1
  say "Slurm: scontrol show job with $n jobs"
  "$BIN/query_latency" --exec --repeat "$REPEAT" --jobs "$n" -- scontrol show job >"$T/slurm.sendall.$n"
  record slurm "sendall.$n" "$(result_field "$T/slurm.sendall.$n" median_ms)"
}
in_list() { local x=$1 w; shift; for w in "$@"; do [ "$w" = "$x" ] && return 0; done; return 1; }
fresh_ctld
for n in $QUERY_SIZES; do
  say "Slurm: squeue with $n jobs"
  slurm_fill "$n"
  "$BIN/query_latency" --exec --repeat "$REPEAT" --jobs "$n" -- squeue >"$T/slurm.query.$n"
  record slurm "query.$n" "$(result_field "$T/slurm.query.$n" median_ms)"
  record slurm "rss.$n" "$(peak_rss_mib "$CTLD_PID")"
  in_list "$n" $SEND_ALL_SIZES && slurm_show_all "$n"
done
# Sizes that were no query size, on a queue of their own.
fresh_ctld
for n in $SEND_ALL_SIZES; do
  in_list "$n" $QUERY_SIZES && continue
  slurm_fill "$n"
  slurm_show_all "$n"
done
fresh_ctld
for n in $RESTART_SIZES; do
  slurm_fill "$n"
  say "Slurm: restart with $(slurm_count) jobs"
  stop_ctld
  t0=$(date +%s%N)
  start_ctld
  poll 600 squeue -h || die "slurmctld did not answer after the restart"
  t1=$(date +%s%N)
  record slurm "restart.$n" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e6 }')"
  record slurm "restart.$n.returned" "$(slurm_count)"
  say "Slurm: SIGTERM to exit with $(slurm_count) jobs"
  t0=$(date +%s%N)
  stop_ctld
  t1=$(date +%s%N)
  ms=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e6 }')
  record slurm "sigterm.up.$n" "$ms"
  record slurm "sigterm.down.$n" "$ms"
  start_ctld
  poll 600 squeue -h || die "slurmctld did not answer after the stop"
done
# Reservations: the requests on an empty controller, then a restart with as many stored.
fresh_ctld
say "Slurm: $RES_REQUESTS reservations, clients $res_csv"
"$BIN/reservation_rate" --slurm --requests "$RES_REQUESTS" --clients "$res_csv" >"$T/slurm.resv" 2>"$T/slurm.resv.err" ||
  say "reservation_rate --slurm: $(tail -3 "$T/slurm.resv.err")"
for k in $RES_CLIENTS; do
  record slurm "resv.$k.rate" "$(result_field "$T/slurm.resv" rate "clients=$k" || echo -)"
  record slurm "resv.$k.p50" "$(result_field "$T/slurm.resv" p50_ms "clients=$k" || echo -)"
  record slurm "resv.$k.p99" "$(result_field "$T/slurm.resv" p99_ms "clients=$k" || echo -)"
  record slurm "resv.failed.$k" "$(result_field "$T/slurm.resv" failed "clients=$k" || echo 0)"
done
fresh_ctld
say "Slurm: restart with $RES_STORED reservations"
"$BIN/reservation_rate" --slurm --requests "$RES_STORED" --clients 16 >"$T/slurm.resv.fill" 2>&1 || true
stop_ctld
t0=$(date +%s%N)
start_ctld
poll 600 scontrol show reservation || die "slurmctld did not answer after the restart"
t1=$(date +%s%N)
record slurm "resv.restart" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e6 }')"
record slurm "resv.stored" "$(scontrol -o show reservation 2>/dev/null | grep -c ReservationName || echo -)"
stop_ctld

# End to end: 240 emulated CPUs on the one node, completed jobs kept 2 s; the slurmd of the
# figures above gives way to one that reads this configuration.
for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
PIDS=()
sed -e "s/^NodeName=.*/NodeName=qvbench1 NodeAddr=127.0.0.1 NodeHostname=$HOST CPUs=240 State=UNKNOWN/" \
    "$T/slurm.conf" >"$T/slurm.e2e.conf"
printf 'SlurmdParameters=config_overrides\nMinJobAge=2\n' >>"$T/slurm.e2e.conf"
SLURM_CONF=$T/slurm.e2e.conf
fresh_ctld
"$SLURMD" -D -f "$SLURM_CONF" -N qvbench1 >>"$T/slurmd.out" 2>&1 &
PIDS+=($!)
if poll 60 bash -c "sinfo -h -o %T -n qvbench1 | grep -q idle"; then
  say "Slurm: $E2E_JOBS jobs end to end, 4 clients"
  t0=$(date +%s%N)
  "$BIN/submit_rate" --exec --jobs "$E2E_JOBS" --clients 4 -- sbatch --wrap=true -o /dev/null >"$T/slurm.e2e" || true
  poll 900 bash -c '[ "$(squeue -h -o %i 2>/dev/null | wc -l)" -eq 0 ]' || say "Slurm: the queue did not empty"
  t1=$(date +%s%N)
  record slurm "e2e.rate" "$(awk -v a="$t0" -v b="$t1" -v n="$(result_field "$T/slurm.e2e" accepted || echo 0)" \
    'BEGIN { printf "%.1f", n / ((b - a) / 1e9) }')"
  record slurm "e2e.failed" "$(result_field "$T/slurm.e2e" failed || echo 0)"
  say "Slurm: srun true and sbatch --wrap=true to the job's end, $LAUNCH_JOBS runs each"
  : >"$T/slurm.srun"
  : >"$T/slurm.sbatch1"
  for _ in $(seq 1 "$LAUNCH_JOBS"); do
    a=$(date +%s%N)
    srun -N1 -n1 true >/dev/null 2>&1 && echo $(( ($(date +%s%N) - a) / 1000 )) >>"$T/slurm.srun"
  done
  for _ in $(seq 1 "$LAUNCH_JOBS"); do
    a=$(date +%s%N)
    id=$(sbatch --parsable --wrap=true -o /dev/null 2>/dev/null) || continue
    n=0
    while [ -n "$(squeue -h -j "$id" -o %i 2>/dev/null)" ] && [ $n -lt 6000 ]; do sleep 0.01; n=$((n + 1)); done
    echo $(( ($(date +%s%N) - a) / 1000 )) >>"$T/slurm.sbatch1"
  done
  record slurm "launch.srun.p50" "$(pct_ms 50 "$T/slurm.srun")"
  record slurm "launch.srun.p99" "$(pct_ms 99 "$T/slurm.srun")"
  record slurm "launch.job.p50" "$(pct_ms 50 "$T/slurm.sbatch1")"
  record slurm "launch.job.p99" "$(pct_ms 99 "$T/slurm.sbatch1")"
else
  say "slurmd with 240 CPUs did not come up; $(tail -3 "$T/slurmd.log" 2>/dev/null)"
fi
stop_ctld
SLURM_CONF=$T/slurm.conf

# The node listings: a controller of its own per size, with that many nodes and no slurmd.
for n in $STATUS_SIZES; do
  sed -e '/^NodeName=/d' -e '/^PartitionName=/d' "$T/slurm.conf" >"$T/slurm.status.$n.conf"
  echo "NodeName=sn[1-$n] NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN" >>"$T/slurm.status.$n.conf"
  echo "PartitionName=bench Nodes=sn[1-$n] Default=YES MaxTime=INFINITE State=UP" >>"$T/slurm.status.$n.conf"
  rm -rf "${T:?}/state" && mkdir -p "$T/state"
  SLURM_CONF=$T/slurm.status.$n.conf
  "$SLURMCTLD" -D -f "$SLURM_CONF" -c >>"$T/slurmctld.out" 2>&1 &
  CTLD_PID=$!
  if SLURM_CONF=$SLURM_CONF poll 120 sinfo -h; then
    say "Slurm: sinfo -N -l and scontrol show nodes with $n nodes"
    SLURM_CONF=$SLURM_CONF "$BIN/query_latency" --exec --repeat "$REPEAT" --jobs "$n" -- sinfo -N -l >"$T/slurm.status.$n"
    record slurm "status.$n" "$(result_field "$T/slurm.status.$n" median_ms)"
    SLURM_CONF=$SLURM_CONF "$BIN/query_latency" --exec --repeat "$REPEAT" --jobs "$n" -- scontrol show nodes >"$T/slurm.status.$n.full"
    record slurm "status.$n.full" "$(result_field "$T/slurm.status.$n.full" median_ms)"
  else
    say "slurmctld with $n nodes did not answer; $(tail -3 "$T/slurmctld.log" 2>/dev/null)"
  fi
  stop_ctld
done
export SLURM_CONF=$T/slurm.conf

# ---- Quorvane ----
[ -n "${QV_BENCH_SLURM_ONLY:-}" ] && QV_READY=0
[ "$QV_READY" -eq 1 ] || say "Quorvane's programs are not built: its figures are left out"
clients_csv=$(echo $CLIENTS | tr ' ' ',')
say "Quorvane: $JOBS jobs, clients $clients_csv (qvsubmit, direct, persistent)"
[ "$QV_READY" -eq 1 ] && "$BIN/submit_rate" --jobs "$JOBS" --clients "$clients_csv" >"$T/qv.submit" 2>"$T/qv.submit.err" ||
  say "submit_rate: $(tail -3 "$T/qv.submit.err")"
for k in $CLIENTS; do
  for via in qvsubmit direct persistent; do
    record "qv.$via" "submit.$k.rate" "$(result_field "$T/qv.submit" rate "via=$via" "clients=$k" || echo -)"
    record "qv.$via" "submit.$k.p50" "$(result_field "$T/qv.submit" p50_ms "via=$via" "clients=$k" || echo -)"
    record "qv.$via" "submit.$k.p99" "$(result_field "$T/qv.submit" p99_ms "via=$via" "clients=$k" || echo -)"
    record "qv.$via" "submit.$k.failed" "$(result_field "$T/qv.submit" failed "via=$via" "clients=$k" || echo -)"
    record "qv.$via" "submit.$k.cpu" "$(result_field "$T/qv.submit" cpu_ms_per_run "via=$via" "clients=$k" || echo -)"
  done
done
say "Quorvane: queries with $QUERY_SIZES jobs"
[ "$QV_READY" -eq 1 ] && QV_BENCH_REPEAT=$REPEAT "$BIN/query_latency" --sizes "$(echo $QUERY_SIZES | tr ' ' ',')" \
  >"$T/qv.query" 2>"$T/qv.query.err" || say "query_latency: $(tail -3 "$T/qv.query.err")"
for n in $QUERY_SIZES; do
  for via in qvq api; do
    record "qv.$via" "query.$n" "$(result_field "$T/qv.query" median_ms "via=$via" "jobs=$n" || echo -)"
  done
  kb=$(result_field "$T/qv.query" peak_rss_kb "kind=memory" "jobs=$n" || echo -)
  record qv "rss.$n" "$(awk -v k="$kb" 'BEGIN { if (k == "-" || k + 0 <= 0) print "-"; else printf "%.1f", k / 1024 }')"
  record qv.api "allocs.$n" "$(result_field "$T/qv.query" per_job "kind=allocations" "jobs=$n" || echo -)"
done
say "Quorvane: restart with $RESTART_SIZES jobs"
[ "$QV_READY" -eq 1 ] && "$BIN/restart_time" --sizes "$(echo $RESTART_SIZES | tr ' ' ',')" >"$T/qv.restart" 2>"$T/qv.restart.err" ||
  say "restart_time: $(tail -3 "$T/qv.restart.err")"
for n in $RESTART_SIZES; do
  record qv "restart.$n" "$(result_field "$T/qv.restart" first_answer_ms "kind=restart" "jobs=$n" || echo -)"
  record qv "restart.$n.returned" "$(result_field "$T/qv.restart" returned "kind=restart" "jobs=$n" || echo -)"
  record qv "sigterm.up.$n" "$(result_field "$T/qv.restart" exit_ms "kind=sigterm" "cm=up" "jobs=$n" || echo -)"
  record qv "sigterm.down.$n" "$(result_field "$T/qv.restart" exit_ms "kind=sigterm" "cm=down" "jobs=$n" || echo -)"
done
say "Quorvane: SendAllJobs with $SEND_ALL_SIZES jobs"
[ "$QV_READY" -eq 1 ] && QV_BENCH_REPEAT=$REPEAT "$BIN/send_all_jobs" --sizes "$(echo $SEND_ALL_SIZES | tr ' ' ',')" \
  >"$T/qv.sendall" 2>"$T/qv.sendall.err" || say "send_all_jobs: $(tail -3 "$T/qv.sendall.err")"
for n in $SEND_ALL_SIZES; do
  record qv "sendall.$n" "$(result_field "$T/qv.sendall" median_ms "kind=send_all_jobs" "jobs=$n" || echo -)"
  record qv "sendall.$n.returned" "$(result_field "$T/qv.sendall" returned "kind=send_all_jobs" "jobs=$n" || echo -)"
done
say "Quorvane: qvstatus with $STATUS_SIZES machines"
: >"$T/qv.status"
[ "$QV_READY" -eq 1 ] && [ -x "$BIN/qvstatus" ] && QV_BENCH_REPEAT=$REPEAT "$BIN/qvstatus_scale" \
  --sizes "$(echo $STATUS_SIZES | tr ' ' ',')" >"$T/qv.status" 2>"$T/qv.status.err" ||
  say "qvstatus_scale: $(tail -3 "$T/qv.status.err" 2>/dev/null)"
for n in $STATUS_SIZES; do
  record qv.qvstatus "status.$n" "$(result_field "$T/qv.status" median_ms "kind=qvstatus" "machines=$n" || echo -)"
  record qv.qvstatus_R "status.$n.full" "$(result_field "$T/qv.status" median_ms "kind=qvstatus_R" "machines=$n" || echo -)"
  record qv.api "status.$n.full" "$(result_field "$T/qv.status" median_ms "kind=api" "machines=$n" || echo -)"
done
say "Quorvane: $RES_REQUESTS reservations, clients $res_csv; restart with $RES_STORED"
[ "$QV_READY" -eq 1 ] && "$BIN/reservation_rate" --requests "$RES_REQUESTS" --clients "$res_csv" --stored "$RES_STORED" \
  >"$T/qv.resv" 2>"$T/qv.resv.err" || say "reservation_rate: $(tail -3 "$T/qv.resv.err")"
for k in $RES_CLIENTS; do
  record qv "resv.$k.rate" "$(result_field "$T/qv.resv" rate "kind=make" "clients=$k" || echo -)"
  record qv "resv.$k.p50" "$(result_field "$T/qv.resv" p50_ms "kind=make" "clients=$k" || echo -)"
  record qv "resv.$k.p99" "$(result_field "$T/qv.resv" p99_ms "kind=make" "clients=$k" || echo -)"
  record qv "resv.failed.$k" "$(result_field "$T/qv.resv" failed "kind=make" "clients=$k" || echo 0)"
done
record qv "resv.restart" "$(result_field "$T/qv.resv" first_answer_ms "kind=restart" || echo -)"
record qv "resv.stored" "$RES_STORED"
say "Quorvane: $E2E_JOBS jobs end to end (history off, then on)"
for acct in 0 1; do
  tag=qv
  args=(--jobs "$E2E_JOBS" --clients 4)
  [ $acct -eq 1 ] && { tag=qv.acct; args+=(--acct); }
  [ "$QV_READY" -eq 1 ] && "$BIN/end_to_end" "${args[@]}" >"$T/qv.e2e.$acct" 2>"$T/qv.e2e.$acct.err" ||
    say "end_to_end: $(tail -3 "$T/qv.e2e.$acct.err")"
  record "$tag" "e2e.rate" "$(result_field "$T/qv.e2e.$acct" rate "kind=end_to_end" || echo -)"
  record "$tag" "e2e.p50" "$(result_field "$T/qv.e2e.$acct" p50_ms "kind=end_to_end" || echo -)"
  record "$tag" "e2e.p99" "$(result_field "$T/qv.e2e.$acct" p99_ms "kind=end_to_end" || echo -)"
  record "$tag" "e2e.failed" "$(result_field "$T/qv.e2e.$acct" failed "kind=end_to_end" || echo 0)"
done
say "Quorvane: $LAUNCH_JOBS jobs through the real startd and starter, one after the other"
if [ "$QV_READY" -eq 1 ] && [ "$(id -u)" = 0 ] && id -u qvtest >/dev/null 2>&1 && id -u qvdaemon >/dev/null 2>&1; then
  QV_BENCH_LAUNCH_JOBS=$LAUNCH_JOBS "$BIN/starter_launch" >"$T/qv.launch" 2>"$T/qv.launch.err" ||
    say "starter_launch: $(tail -3 "$T/qv.launch.err")"
  for f in job launch launch_spare end fork; do
    record qv "launch.$f.p50" "$(result_field "$T/qv.launch" p50_ms "kind=starter_launch" "figure=$f" || echo -)"
    record qv "launch.$f.p99" "$(result_field "$T/qv.launch" p99_ms "kind=starter_launch" "figure=$f" || echo -)"
  done
  for f in rt88 rt59 rt63; do
    record qv "launch.$f" "$(result_field "$T/qv.launch" p50_ms "kind=starter_launch" "figure=$f" || echo -)"
  done
  record qv "launch.ratio" "$(result_field "$T/qv.launch" value "kind=starter_launch" "figure=ratio" || echo -)"
  record qv "launch.ratio_spare" "$(result_field "$T/qv.launch" value "kind=starter_launch" "figure=ratio_spare" || echo -)"
  # The same figures under the Slurm side's names, for the rows.
  record qv "launch.srun.p50" "$(awk '$1 == "qv" && $2 == "launch.job.p50" { v = $3 } END { print (v == "" ? "-" : v) }' "$RESULTS")"
  record qv "launch.srun.p99" "$(awk '$1 == "qv" && $2 == "launch.job.p99" { v = $3 } END { print (v == "" ? "-" : v) }' "$RESULTS")"
else
  say "starter_launch needs root and the accounts qvtest and qvdaemon: not run"
fi
if [ -n "${QV_BENCH_RAW:-}" ]; then cat "$T"/qv.* "$T"/slurm.* >&2; fi

# ---- the table ----
get() { awk -v s="$1" -v f="$2" '$1 == s && $2 == f { v = $3 } END { print (v == "" ? "-" : v) }' "$RESULTS"; }
# row LABEL QV_SYSTEM FIGURE HIGHER_IS_BETTER(1|0)
row() {
  local q s
  q=$(get "$2" "$3")
  s=$(get slurm "$3")
  awk -v l="$1" -v q="$q" -v s="$s" -v hib="$4" 'BEGIN {
    r = "-"; adv = "";
    if (q != "-" && s != "-" && q + 0 > 0 && s + 0 > 0) {
      r = sprintf("%.2f", q / s);
      if (hib >= 0) {
        a = (hib == 1) ? q / s : s / q;
        adv = (a >= 1) ? sprintf("%.2fx Quorvane", a) : sprintf("%.2fx Slurm", 1 / a);
      }
    }
    printf "%-52s %12s %12s %8s   %s\n", l, q, s, r, adv }'
}
echo
echo "Quorvane schedd vs Slurm $("$SLURMCTLD" -V 2>/dev/null | awk '{print $2}') on one machine: $(nproc) cores ($(uname -m)), all traffic on loopback"
echo "$JOBS jobs per submission figure; queries: median of $REPEAT; times in ms, rates in jobs/s"
printf "%-52s %12s %12s %8s   %s\n" "figure (Quorvane side vs Slurm side)" "Quorvane" "Slurm" "Q/S" "better by"
printf '%.0s-' $(seq 1 110); echo
for k in $CLIENTS; do
  row "accepted/s, $k client(s): qvsubmit vs sbatch" qv.qvsubmit "submit.$k.rate" 1
  row "  p50 ms of one submission: qvsubmit vs sbatch" qv.qvsubmit "submit.$k.p50" 0
  row "  p99 ms of one submission: qvsubmit vs sbatch" qv.qvsubmit "submit.$k.p99" 0
  row "  CPU ms of one run, own: qvsubmit vs sbatch" qv.qvsubmit "submit.$k.cpu" 0
  row "accepted/s, $k client(s): load generator vs sbatch" qv.direct "submit.$k.rate" 1
  row "  p50 ms: load generator vs sbatch" qv.direct "submit.$k.p50" 0
  row "  p99 ms: load generator vs sbatch" qv.direct "submit.$k.p99" 0
  row "accepted/s, $k client(s): persistent conn. vs sbatch" qv.persistent "submit.$k.rate" 1
done
for n in $QUERY_SIZES; do
  row "full job query, $n jobs, ms: qvq vs squeue" qv.qvq "query.$n" 0
  row "full job query, $n jobs, ms: API call vs squeue" qv.api "query.$n" 0
  row "peak resident MiB, $n jobs queued: schedd vs slurmctld" qv "rss.$n" 0
  row "  allocations per job in the API query" qv.api "allocs.$n" -1
done
for n in $RESTART_SIZES; do
  row "restart to first answered query, $n jobs, ms" qv "restart.$n" 0
  row "  jobs in that first answer" qv "restart.$n.returned" -1
  row "SIGTERM to exit, $n jobs, central manager up, ms" qv "sigterm.up.$n" 0
  row "SIGTERM to exit, $n jobs, central manager down, ms" qv "sigterm.down.$n" 0
done
for n in $SEND_ALL_SIZES; do
  row "SendAllJobs vs scontrol show job, $n jobs, ms" qv "sendall.$n" 0
  row "  jobs the central manager read" qv "sendall.$n.returned" -1
done
for n in $STATUS_SIZES; do
  row "qvstatus vs sinfo -N -l, $n machines, ms" qv.qvstatus "status.$n" 0
  row "  qvstatus -R vs scontrol show nodes, ms" qv.qvstatus_R "status.$n.full" 0
  row "  API machine query vs scontrol show nodes, ms" qv.api "status.$n.full" 0
done
for k in $RES_CLIENTS; do
  row "reservations made/s, $k client(s): schedd vs scontrol" qv "resv.$k.rate" 1
  row "  p50 ms of one reservation request" qv "resv.$k.p50" 0
  row "  p99 ms of one reservation request" qv "resv.$k.p99" 0
done
row "restart to first answered request, $RES_STORED reservations, ms" qv "resv.restart" 0
row "  reservations stored at that restart" qv "resv.stored" -1
row "end to end, $E2E_JOBS jobs, 4 clients, jobs/s (history off)" qv "e2e.rate" 1
row "  p50 ms from job number to its end (Quorvane)" qv "e2e.p50" -1
row "  p99 ms from job number to its end (Quorvane)" qv "e2e.p99" -1
row "end to end with history (ACCT = A_ON), jobs/s" qv.acct "e2e.rate" 1
row "  p50 / p99 ms, history on" qv.acct "e2e.p50" -1
row "one job to its end, p50 ms: qvsubmit vs sbatch --wrap=true" qv "launch.job.p50" 0
row "  p99 ms" qv "launch.job.p99" 0
row "one job to its end, p50 ms: qvsubmit vs srun true" qv "launch.srun.p50" 0
row "  p99 ms" qv "launch.srun.p99" 0
row "  start order to program running, p50 ms (Quorvane)" qv "launch.launch.p50" -1
row "  program exit to Completed, p50 ms (Quorvane)" qv "launch.end.p50" -1
row "  bare fork/exec + identity switch, p50 ms" qv "launch.fork.p50" -1
row "  round trip SendJobStep 88, p50 ms" qv "launch.rt88" -1
row "  round trip GetExecutable 59, p50 ms" qv "launch.rt59" -1
row "  round trip StarterStatus 63, p50 ms" qv "launch.rt63" -1
row "  launch / (fork/exec + 88 + 59 + 3 x 63), goal <= 2" qv "launch.ratio" -1
row "  start order to program running with a spare starter, p50 ms" qv "launch.launch_spare.p50" -1
row "  the same ratio with a spare starter (STARTD_SPARE_STARTER)" qv "launch.ratio_spare" -1
printf '%.0s-' $(seq 1 110); echo
echo "end to end: the simulated startds (16 x 15 slots) start no process; slurmd forks true for every job."
echo "one job to its end: Quorvane runs it through the real startd and starter as qvtest, one job at a time."
echo "failed submissions and reservation requests: Slurm $(awk '$1 == "slurm" && $2 ~ /failed/ { n += $3 } END { print n + 0 }' "$RESULTS"), Quorvane $(awk '$1 ~ /^qv/ && $2 ~ /failed/ && $3 != "-" { n += $3 } END { print n + 0 }' "$RESULTS")"
