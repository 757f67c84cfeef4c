#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite.
# The suite runs on a build with AddressSanitizer and UndefinedBehaviorSanitizer
# (QV_SANITIZE=0 uses a plain build instead, for a quick local run).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
bash scripts/install-deps.sh

if [ "$(id -u)" -eq 0 ] && ! getent passwd qvtest >/dev/null; then
  useradd --create-home --shell /bin/sh qvtest
fi
# A second unprivileged user: the graphical client's tests need another user's steps.
if [ "$(id -u)" -eq 0 ] && ! getent passwd qvtest2 >/dev/null; then
  useradd --create-home --shell /bin/sh qvtest2
fi
# The unprivileged daemon account (QUORV_USER of the starter tests): every starter test has
# three identities, root, the daemon account and the job owner (qvtest).
if [ "$(id -u)" -eq 0 ] && ! getent passwd qvdaemon >/dev/null; then
  useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin qvdaemon
fi

if [ "${QV_SANITIZE:-1}" = "0" ]; then
  build=build; san=OFF
else
  build=build-asan; san=ON
fi
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DQV_SANITIZE=$san -DQV_TEST_PATHS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/tests/lsan.supp}
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
cd "$top"

if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh --short
fi
