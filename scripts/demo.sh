#!/usr/bin/env bash
# Builds Quorvane and shows the programs that exist so far.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
for p in build/bin/*; do
  [ -x "$p" ] || continue
  case "$(basename "$p")" in
    Quorv_*|qv*) "$p" -v 2>/dev/null || true ;;
  esac
done
