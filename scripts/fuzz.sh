#!/usr/bin/env bash
# Builds and runs the libFuzzer targets of tests/fuzz (one per fuzz_*.cpp): the element and
# context decoder, the transaction header, the MUNGE credential payload, the schedd's records,
# the job queue values and the job command file parser.
#   scripts/fuzz.sh --short        each target a few seconds from its seed corpus (CI; under
#                                  a minute in all)
#   scripts/fuzz.sh [seconds]      every target for that long (default 300 s), all at once, one
#                                  process each; what they find is kept in
#                                  build-fuzz/corpus/<target>, their output in
#                                  build-fuzz/logs/<target>.log
#   scripts/fuzz.sh --corpus       rewrites the seed corpora tests/fuzz/corpus_<target>/
# FUZZ_TARGETS="records jcf" limits a run to some targets. Built with clang in build-fuzz/
# (CMake, QV_FUZZ=ON: -fsanitize=fuzzer,address,undefined,float-cast-overflow).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
out=$top/build-fuzz

CC=${FUZZ_CC:-clang}
CXX=${FUZZ_CXX:-clang++}
if ! command -v "$CXX" >/dev/null; then
  echo "fuzz.sh: $CXX not found (apt-get install clang libfuzzer-14-dev)" >&2
  exit 1
fi

if [ ! -f "$out/build.ninja" ]; then
  cmake -S "$top" -B "$out" -G Ninja -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=ON -DQV_FUZZ=ON -DQV_BUILD_GUI=OFF \
        >"$out.configure.log" 2>&1 || { cat "$out.configure.log" >&2; exit 1; }
fi
cmake --build "$out" --target fuzz_all -j"${FUZZ_JOBS:-8}" >"$out/build.log" 2>&1 ||
  { tail -40 "$out/build.log" >&2; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

targets=()
for f in tests/fuzz/fuzz_*.cpp; do
  t=$(basename "$f" .cpp)
  t=${t#fuzz_}
  if [ -n "${FUZZ_TARGETS:-}" ] && ! [[ " $FUZZ_TARGETS " == *" $t "* ]]; then
    continue
  fi
  targets+=("$t")
done

case "${1:-}" in
  --corpus)
    "$out/fuzz/make_corpus" "$top/tests/fuzz"
    ls -l tests/fuzz/corpus_*
    ;;
  --short)
    for t in "${targets[@]}"; do
      work=$out/corpus-short/$t
      rm -rf "$work"; mkdir -p "$work"
      if ! "$out/fuzz/fuzz_$t" -seed=1 -max_total_time=6 -max_len=16384 -rss_limit_mb=2048 \
             -print_final_stats=1 "$work" "$top/tests/fuzz/corpus_$t" >"$out/short-$t.log" 2>&1; then
        tail -60 "$out/short-$t.log" >&2
        echo "fuzz_$t: FAILED (log $out/short-$t.log)" >&2
        exit 1
      fi
      echo "fuzz_$t: short run clean ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/short-$t.log" | grep -o '[0-9]*$') runs)"
    done
    rm -rf "$out/corpus-short"
    ;;
  *)
    secs=${1:-300}
    mkdir -p "$out/logs"
    pids=()
    for t in "${targets[@]}"; do
      mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
      "$out/fuzz/fuzz_$t" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=2048 \
          -print_final_stats=1 -artifact_prefix="$out/artifacts/$t/" \
          "$out/corpus/$t" "$top/tests/fuzz/corpus_$t" >"$out/logs/$t.log" 2>&1 &
      pids+=($!)
    done
    rc=0
    for i in "${!pids[@]}"; do
      if ! wait "${pids[$i]}"; then
        echo "fuzz_${targets[$i]}: FAILED (log $out/logs/${targets[$i]}.log, artifacts $out/artifacts/${targets[$i]})" >&2
        rc=1
      fi
    done
    for t in "${targets[@]}"; do
      log=$out/logs/$t.log
      echo "fuzz_$t: $(grep -E '^#[0-9]+' "$log" | tail -1)"
      grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$log" | sed "s/^/  /" || true
    done
    exit $rc
    ;;
esac
