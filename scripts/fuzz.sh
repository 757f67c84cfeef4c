#!/usr/bin/env bash
# Builds and runs the libFuzzer target of the element and context decoder.
#   scripts/fuzz.sh --short      a few seconds from the seed corpus (run by scripts/test.sh)
#   scripts/fuzz.sh [seconds]    a longer run (default 300 s) that keeps what it finds in
#                                build-fuzz/corpus
#   scripts/fuzz.sh --corpus     rewrites the seed corpus tests/fuzz/corpus_context/
# Built with clang, -fsanitize=fuzzer,address,undefined, in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
out=$top/build-fuzz
mkdir -p "$out"

CXX=${FUZZ_CXX:-clang++}
if ! command -v "$CXX" >/dev/null; then
  echo "fuzz.sh: $CXX not found (apt-get install clang libfuzzer-14-dev)" >&2
  exit 1
fi

srcs=(
  platform/base/*.cpp
  platform/proc/semaphore.cpp
  platform/net/stream.cpp platform/net/memory_stream.cpp platform/net/file_desc.cpp
  platform/model/element.cpp platform/model/context.cpp platform/model/trans_names.cpp
)
# The version file needs the configure step's generated header: leave it out.
files=()
for f in "${srcs[@]}"; do
  case $f in platform/base/version.cpp) ;; *) files+=("$f");; esac
done
incs=(-Iplatform/include -Iplatform/include/qvapi -Ilib/include -Ilib/core -Ilib/config -Ilib/thread
      $(pkg-config --cflags libtirpc))
libs=($(pkg-config --libs libtirpc) -lpthread)
flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined
       -fno-sanitize-recover=undefined)

stamp=$out/.sources
newest=$(ls -t "${files[@]}" tests/fuzz/*.cpp lib/core/*.h lib/include/qv/*.h platform/include/qvapi/*.h \
         platform/include/qvapi/attr/*.def platform/net/*.h 2>/dev/null | head -1)
if [ ! -x "$out/fuzz_context" ] || [ "$newest" -nt "$out/fuzz_context" ]; then
  "$CXX" "${flags[@]}" -fsanitize=fuzzer "${incs[@]}" tests/fuzz/fuzz_context.cpp "${files[@]}" \
      "${libs[@]}" -o "$out/fuzz_context"
  "$CXX" "${flags[@]}" "${incs[@]}" tests/fuzz/make_corpus.cpp "${files[@]}" "${libs[@]}" \
      -o "$out/make_corpus"
fi
: > "$stamp"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
seed=$top/tests/fuzz/corpus_context

case "${1:-}" in
  --corpus)
    mkdir -p "$seed"
    "$out/make_corpus" "$seed"
    ls -l "$seed"
    ;;
  --short)
    work=$out/corpus-short
    rm -rf "$work"; mkdir -p "$work"
    "$out/fuzz_context" -seed=1 -max_total_time=8 -max_len=4096 -rss_limit_mb=2048 \
        -print_final_stats=1 "$work" "$seed"
    rm -rf "$work"
    echo "fuzz_context: short run clean"
    ;;
  *)
    secs=${1:-300}
    mkdir -p "$out/corpus"
    "$out/fuzz_context" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=2048 \
        -print_final_stats=1 "$out/corpus" "$seed"
    ;;
esac
