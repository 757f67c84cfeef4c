#!/usr/bin/env bash
# The local-cluster demo: one machine on a loopback address.
#
# Installs what is missing (as root; otherwise it prints the apt-get line), builds, writes a
# one-machine configuration under a temporary directory, starts a private munged and the
# master daemon, which starts the passive central manager and the schedd; submits a two-step
# job with qvsubmit, shows it with qvq, kills the schedd with SIGKILL, lets the master start
# it again, shows with qvq that the job is still there, and stops the master (by process id),
# which stops its daemons. Exit status 0 when every step passed.
#
# Environment: BUILD_DIR (default build; relative to the source tree or absolute), DEMO_KEEP=1 keeps the temporary directory,
# DEMO_ADDR (default 127.0.0.1 + a free port range) the loopback address to use.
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
    for f in "$TOP"/node1/log/MasterLog "$TOP"/node1/log/ScheddLog "$TOP"/node1/log/NegotiatorLog "$TOP"/*.out; do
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
for p in Quorv_master Quorv_schedd Quorv_negotiator qvsubmit qvq qvfs; do
  [ -x "$BIN/$p" ] || fail "$BIN/$p was not built"
done

TOP=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-demo.XXXXXX") || fail "mktemp"
chmod 0755 "$TOP"
ME=$(id -un)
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
mkdir -p "$TOP/etc" "$TOP/node1/spool" "$TOP/node1/log" "$TOP/node1/execute" "$TOP/node1/comm" "$TOP/cm" "$TOP/mail"
MUNGE_DIR=$TOP/munge
subst() {
  sed -e "s|@TOP@|$TOP|g" -e "s|@ADDR1@|$ADDR|g" -e "s|@BIN@|$BIN|g" -e "s|@QUORV_USER@|$ME|g" \
      -e "s|@QUORV_ADMIN@|$ME|g" -e "s|@MUNGE_SOCKET@|$MUNGE_DIR/munge.socket|g" \
      -e "s|@SCHEDD_STREAM_PORT@|$SCHEDD_PORT|g" -e "s|@SCHEDD_STATUS_PORT@|$STATUS_PORT|g" \
      -e "s|@CM_PORT@|$CM_PORT|g" -e "s|@STARTD_STREAM_PORT@|$STARTD_PORT|g" \
      -e "s|@MASTER_STREAM_PORT@|$MASTER_PORT|g" "$1" >"$2"
}
subst tests/fixtures/config/Quorv_config.one "$TOP/etc/Quorv_config" || fail "configuration"
subst tests/fixtures/config/admin.one "$TOP/etc/admin" || fail "administration file"
# The master starts the central manager of node1 in its passive mode.
echo "NEGOTIATOR_ARGS = --passive" >"$TOP/etc/node1.local"

say "starting a private munged"
out=$(bash tests/fixtures/munged.sh start "$MUNGE_DIR") || fail "munged did not start"
echo "    $out"
export MUNGE_SOCKET=$MUNGE_DIR/munge.socket
export QUORV_CONFIG=$TOP/etc/Quorv_config
export QUORV_HOSTNAME=node1

say "starting the master daemon (it starts the passive central manager and the schedd)"
"$BIN/Quorv_master" -f >"$TOP/master.out" 2>&1 &
MASTER_PID=$!
PIDS+=("$MASTER_PID")
echo "    Quorv_master pid $MASTER_PID"
MASTER_LOG=$TOP/node1/log/MasterLog
poll 200 in_log "$TOP/node1/log/NegotiatorLog" "passive central manager listening" || fail "the central manager did not start"
# The pid of the schedd the master started last.
schedd_pid() { sed -n 's/.*MASTER: started Quorv_schedd, pid \([0-9]*\)\..*/\1/p' "$MASTER_LOG" | tail -n 1; }
poll 300 in_log "$MASTER_LOG" "MASTER: started Quorv_schedd" || fail "the master did not start the schedd"
SCHEDD_PID=$(schedd_pid)
grep -F "MASTER: " "$MASTER_LOG" | sed 's/^/    /'
poll 300 listening "$ADDR" "$SCHEDD_PORT" || fail "the schedd does not listen on $ADDR:$SCHEDD_PORT"
poll 300 in_log "$TOP/node1/log/NegotiatorLog" "received ResetCM (22) from node1" ||
  fail "the schedd did not reach the central manager"

say "submitting a two-step job with qvsubmit"
cat >"$TOP/demo.cmd" <<'EOF'
# @ job_name = demo
# @ step_name = first
# @ class = small
# @ executable = /bin/true
# @ queue
# @ step_name = second
# @ class = big
# @ executable = /bin/true
# @ queue
EOF
echo "    job command file $TOP/demo.cmd:"
sed 's/^/      /' "$TOP/demo.cmd"
sub=$("$BIN/qvsubmit" "$TOP/demo.cmd" 2>&1) || { echo "$sub"; fail "qvsubmit"; }
echo "    $sub"
JOB=$(printf '%s\n' "$sub" | sed -n 's/.*The job "\([^"]*\)" has been submitted.*/\1/p')
[ -n "$JOB" ] || fail "qvsubmit did not name the job"

show_job() {
  local out
  out=$("$BIN/qvq" "$@" 2>&1) || { echo "$out"; fail "qvq $*"; }
  printf '%s\n' "$out" | sed 's/^/    /'
  printf '%s\n' "$out" | grep -q "^$JOB\.0 " || fail "qvq $* does not show step $JOB.0"
  printf '%s\n' "$out" | grep -q "^$JOB\.1 " || fail "qvq $* does not show step $JOB.1"
}

say "qvq -h node1 (asks the schedd)"
show_job -h node1
say "qvq (asks the central manager, which asks its schedds)"
show_job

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
show_job -h node1 "$JOB"
exit 0
