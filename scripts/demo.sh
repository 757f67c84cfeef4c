#!/usr/bin/env bash
# The local-cluster demo: one machine on a loopback address.
#
# Installs what is missing (as root; otherwise it prints the apt-get line), builds, writes a
# one-machine configuration under a temporary directory, starts a private munged and the
# master daemon, which starts the central manager, the schedd and the startd. As root it
# submits the sample job as an unprivileged user (DEMO_USER, default qvtest when it exists,
# else nobody): the central manager places it on node1, the startd runs Quorv_starter, the
# program runs as that user in its directory; the demo prints its output file and the
# history record the schedd wrote, and shows that the job left the queue. Then it submits a
# two-step job that runs a while, kills the schedd with SIGKILL, lets the master start it
# again, shows with qvq that the job is still there, and stops the master (by process id),
# which stops its daemons. Without root nothing can run as another user: the central manager
# is passive and the jobs only wait in the queue. Exit status 0 when every step passed.
#
# Environment: BUILD_DIR (default build; relative to the source tree or absolute), DEMO_KEEP=1
# keeps the temporary directory, DEMO_ADDR (default 127.0.0.1 + a free port range) the
# loopback address to use, DEMO_USER the owner of the jobs (as root).
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}

say() { printf '\n==> %s\n' "$*"; }
TOP=""
PIDS=()
MUNGE_DIR=""
cleanup() {
  local rc=$?
  set +e
  if [ ${#PIDS[@]} -gt 0 ]; then
    say "stopping what the demo started"
    local p
    for p in "${PIDS[@]}"; do
      if kill -0 "$p" 2>/dev/null; then
        echo "    kill -TERM $p"
        kill -TERM "$p" 2>/dev/null
      fi
    done
    for p in "${PIDS[@]}"; do
      for _ in $(seq 1 300); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
      if kill -0 "$p" 2>/dev/null; then
        echo "    kill -KILL $p (did not end)"
        kill -KILL "$p" 2>/dev/null
      fi
      wait "$p" 2>/dev/null
    done
  fi
  if [ -n "$MUNGE_DIR" ]; then
    bash "$ROOT/tests/fixtures/munged.sh" stop "$MUNGE_DIR" >/dev/null 2>&1
  fi
  if [ -n "$TOP" ]; then
    if [ "$rc" -ne 0 ] || [ "${DEMO_KEEP:-0}" = 1 ]; then
      echo "    files kept in $TOP"
    else
      rm -rf "$TOP"
    fi
  fi
  if [ "$rc" -eq 0 ]; then echo; echo "demo: all steps passed"; else echo; echo "demo: FAILED (status $rc)" >&2; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "demo: step failed: $*" >&2
  if [ -n "$TOP" ]; then
    for f in "$TOP"/node1/log/MasterLog "$TOP"/node1/log/ScheddLog "$TOP"/node1/log/NegotiatorLog \
             "$TOP"/node1/log/StartdLog "$TOP"/node1/log/StarterLog.* "$TOP"/*.out; do
      [ -f "$f" ] || continue
      echo "---- last lines of $f" >&2
      tail -n 15 "$f" >&2
    done
  fi
  exit 1
}

# Bounded poll: up to $1 tenths of a second for the command after it.
poll() {
  local n=$1; shift
  local i
  for i in $(seq 1 "$n"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  "$@"
}
listening() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }
in_log() { [ -f "$1" ] && grep -qF -- "$2" "$1"; }

say "checking the Debian packages"
bash scripts/install-deps.sh || fail "packages are missing (see above)"

say "building in $BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || fail "cmake configure"
cmake --build "$BUILD_DIR" -j "$(nproc)" >"$BUILD_DIR/demo-build.log" 2>&1 ||
  { tail -n 30 "$BUILD_DIR/demo-build.log" >&2; fail "build"; }
case "$BUILD_DIR" in /*) BIN=$BUILD_DIR/bin ;; *) BIN=$ROOT/$BUILD_DIR/bin ;; esac
for p in Quorv_master Quorv_schedd Quorv_negotiator Quorv_startd Quorv_starter qvcheckpriv qvsubmit qvq qvfs; do
  [ -x "$BIN/$p" ] || fail "$BIN/$p was not built"
done

TOP=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-demo.XXXXXX") || fail "mktemp"
chmod 0755 "$TOP"
ME=$(id -un)
# As root the startd runs the jobs: the daemon account is qvdaemon when it exists, the jobs
# belong to an unprivileged user.
RUN_JOBS=0
DAEMON=$ME
if [ "$(id -u)" = 0 ]; then
  RUN_JOBS=1
  if id -u qvdaemon >/dev/null 2>&1; then DAEMON=qvdaemon; fi
  JOB_USER=${DEMO_USER:-}
  if [ -z "$JOB_USER" ]; then
    if id -u qvtest >/dev/null 2>&1; then JOB_USER=qvtest; else JOB_USER=nobody; fi
  fi
  id -u "$JOB_USER" >/dev/null 2>&1 || fail "the job owner $JOB_USER does not exist"
  [ "$(id -u "$JOB_USER")" != 0 ] || fail "the job owner must not be root"
fi
ADDR=${DEMO_ADDR:-127.0.0.1}
# Five ports in a row that nothing listens on.
BASE=""
for try in $(seq 1 50); do
  b=$(( 20000 + (RANDOM % 20000) ))
  ok=1
  for o in 0 1 2 3 4; do listening "$ADDR" $((b + o)) && ok=0; done
  if [ $ok = 1 ]; then BASE=$b; break; fi
done
[ -n "$BASE" ] || fail "no free ports on $ADDR"
SCHEDD_PORT=$BASE; STATUS_PORT=$((BASE + 1)); CM_PORT=$((BASE + 2)); STARTD_PORT=$((BASE + 3)); MASTER_PORT=$((BASE + 4))

say "writing a one-machine configuration under $TOP (node1 at $ADDR, schedd port $SCHEDD_PORT, central manager port $CM_PORT)"
# The startd makes COMM and EXECUTE itself (owned by the daemon account).
mkdir -p "$TOP/etc" "$TOP/node1/spool" "$TOP/node1/log" "$TOP/cm" "$TOP/mail"
MUNGE_DIR=$TOP/munge
subst() {
  sed -e "s|@TOP@|$TOP|g" -e "s|@ADDR1@|$ADDR|g" -e "s|@BIN@|$BIN|g" -e "s|@QUORV_USER@|$DAEMON|g" \
      -e "s|@QUORV_ADMIN@|$ME|g" -e "s|@MUNGE_SOCKET@|$MUNGE_DIR/munge.socket|g" \
      -e "s|@SCHEDD_STREAM_PORT@|$SCHEDD_PORT|g" -e "s|@SCHEDD_STATUS_PORT@|$STATUS_PORT|g" \
      -e "s|@CM_PORT@|$CM_PORT|g" -e "s|@STARTD_STREAM_PORT@|$STARTD_PORT|g" \
      -e "s|@MASTER_STREAM_PORT@|$MASTER_PORT|g" "$1" >"$2"
}
subst tests/fixtures/config/Quorv_config.one "$TOP/etc/Quorv_config" || fail "configuration"
subst tests/fixtures/config/admin.one "$TOP/etc/admin" || fail "administration file"
if [ "$RUN_JOBS" = 1 ]; then
  # The central manager schedules; the starters write their logs as the daemon account.
  printf 'ACCT = A_ON\nSTARTD_UPDATE_INTERVAL = 2\n' >"$TOP/etc/node1.local"
  chown "$DAEMON" "$TOP/node1/log"
else
  # No job can run: the master starts the central manager of node1 in its passive mode.
  echo "NEGOTIATOR_ARGS = --passive" >"$TOP/etc/node1.local"
fi

say "starting a private munged"
out=$(bash tests/fixtures/munged.sh start "$MUNGE_DIR") || fail "munged did not start"
echo "    $out"
export MUNGE_SOCKET=$MUNGE_DIR/munge.socket
export QUORV_CONFIG=$TOP/etc/Quorv_config
export QUORV_HOSTNAME=node1

say "starting the master daemon (it starts the central manager, the schedd and the startd)"
"$BIN/Quorv_master" -f >"$TOP/master.out" 2>&1 &
MASTER_PID=$!
PIDS+=("$MASTER_PID")
echo "    Quorv_master pid $MASTER_PID"
MASTER_LOG=$TOP/node1/log/MasterLog
poll 200 in_log "$TOP/node1/log/NegotiatorLog" "central manager listening" || fail "the central manager did not start"
# The pid of the schedd the master started last.
schedd_pid() { sed -n 's/.*MASTER: started Quorv_schedd, pid \([0-9]*\)\..*/\1/p' "$MASTER_LOG" | tail -n 1; }
poll 300 in_log "$MASTER_LOG" "MASTER: started Quorv_schedd" || fail "the master did not start the schedd"
SCHEDD_PID=$(schedd_pid)
grep -F "MASTER: " "$MASTER_LOG" | sed 's/^/    /'
poll 300 listening "$ADDR" "$SCHEDD_PORT" || fail "the schedd does not listen on $ADDR:$SCHEDD_PORT"
poll 300 in_log "$TOP/node1/log/NegotiatorLog" "received ResetCM (22) from node1" ||
  fail "the schedd did not reach the central manager"

submit() {   # submit FILE: the job's id in $JOB
  local sub
  if [ "$RUN_JOBS" = 1 ]; then
    chmod 0644 "$1"
    sub=$(runuser -u "$JOB_USER" -- env QUORV_CONFIG="$QUORV_CONFIG" QUORV_HOSTNAME=node1 \
          MUNGE_SOCKET="$MUNGE_SOCKET" "$BIN/qvsubmit" "$1" 2>&1) || { echo "$sub"; fail "qvsubmit $1"; }
  else
    sub=$("$BIN/qvsubmit" "$1" 2>&1) || { echo "$sub"; fail "qvsubmit $1"; }
  fi
  echo "    $sub"
  JOB=$(printf '%s\n' "$sub" | sed -n 's/.*The job "\([^"]*\)" has been submitted.*/\1/p')
  [ -n "$JOB" ] || fail "qvsubmit did not name the job"
}
show_job() {   # show_job STEPS QVQ-ARGS...: qvq shows every step of $JOB
  local steps=$1 out i; shift
  out=$("$BIN/qvq" "$@" 2>&1) || { echo "$out"; fail "qvq $*"; }
  printf '%s\n' "$out" | sed 's/^/    /'
  for i in $(seq 0 $((steps - 1))); do
    printf '%s\n' "$out" | grep -q "^$JOB\.$i " || fail "qvq $* does not show step $JOB.$i"
  done
}
job_gone() { ! "$BIN/qvq" -h node1 2>&1 | grep -q "^$JOB\."; }

WORK=$TOP/work
mkdir -p "$WORK"
[ "$RUN_JOBS" = 1 ] && chown "$JOB_USER" "$WORK"
cat >"$TOP/sample.sh" <<'EOF'
#!/bin/sh
# The sample job: who runs it and where.
echo "Hello from the sample job."
echo "uid=$(id -u) user=$(id -un)"
echo "directory=$(pwd)"
date > made.txt
EOF
chmod 0755 "$TOP/sample.sh"
cat >"$TOP/sample.cmd" <<EOF
# @ job_name = sample
# @ class = small
# @ executable = $TOP/sample.sh
# @ initialdir = $WORK
# @ output = sample.out
# @ error = sample.out
# @ queue
EOF

if [ "$RUN_JOBS" = 1 ]; then
  say "submitting the sample job as $JOB_USER"
  sed 's/^/      /' "$TOP/sample.cmd"
  submit "$TOP/sample.cmd"
  poll 600 job_gone || fail "the sample job $JOB did not end"
  grep -F "QV: Step $JOB.0: state change" "$TOP/node1/log/ScheddLog" | sed 's/^.*QV: /    /'
  grep -F "STARTD: step $JOB.0: starting" "$TOP/node1/log/StartdLog" | sed 's/^.*STARTD: /    startd: /'
  [ -f "$WORK/sample.out" ] || fail "the sample job wrote no output"
  say "the sample job's output file $WORK/sample.out (owner $(stat -c %U "$WORK/sample.out"))"
  sed 's/^/    /' "$WORK/sample.out"
  grep -q "uid=$(id -u "$JOB_USER")" "$WORK/sample.out" || fail "the sample job did not run as $JOB_USER"
  say "its history went to $TOP/node1/spool/history"
  hist=$(python3 "$ROOT/tests/tools/read_history.py" "$TOP/node1/spool/history") ||
    fail "the history file cannot be read"
  printf '%s\n' "$hist" | sed 's/^/    /'
  printf '%s\n' "$hist" | grep -q "job $JOB " || fail "the history holds no record of $JOB"
  echo "    qvq -h node1: $("$BIN/qvq" -h node1 2>&1 | head -n 1)"
fi

say "submitting a two-step job that runs a while"
cat >"$TOP/demo.cmd" <<EOF
# @ job_name = demo
# @ step_name = first
# @ class = small
# @ executable = /bin/sleep
# @ arguments = 15
# @ initialdir = $WORK
# @ queue
# @ step_name = second
# @ class = big
# @ executable = /bin/sleep
# @ arguments = 15
# @ initialdir = $WORK
# @ queue
EOF
sed 's/^/      /' "$TOP/demo.cmd"
submit "$TOP/demo.cmd"

say "qvq -h node1 (asks the schedd)"
show_job 2 -h node1
say "qvq (asks the central manager, which asks its schedds)"
show_job 2

say "killing the schedd (pid $SCHEDD_PID) with SIGKILL"
kill -KILL "$SCHEDD_PID" || fail "kill -KILL $SCHEDD_PID"
gone() { ! kill -0 "$1" 2>/dev/null; }
poll 100 gone "$SCHEDD_PID" || fail "schedd $SCHEDD_PID did not end"
echo "    schedd $SCHEDD_PID is gone"

say "the master starts the schedd again"
new_pid() { local p; p=$(schedd_pid); [ -n "$p" ] && [ "$p" != "$SCHEDD_PID" ]; }
poll 200 new_pid || fail "the master did not restart the schedd"
grep -F "MASTER: Quorv_schedd (pid $SCHEDD_PID) exited" "$MASTER_LOG" | sed 's/^/    /'
SCHEDD_PID=$(schedd_pid)
echo "    new Quorv_schedd pid $SCHEDD_PID"
poll 300 listening "$ADDR" "$SCHEDD_PORT" || fail "the restarted schedd does not listen on $ADDR:$SCHEDD_PORT"

say "qvq -h node1 after the restart: the job is still there"
show_job 2 -h node1 "$JOB"
if [ "$RUN_JOBS" = 1 ]; then
  say "the restarted schedd verifies the running steps with the startd; the job runs to its end"
  poll 900 job_gone || fail "the job $JOB did not end after the restart"
  grep -F "QV: Step $JOB." "$TOP/node1/log/ScheddLog" | grep -F "COMPLETED(new)" | sed 's/^.*QV: /    /'
fi
exit 0
