#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# As root the missing ones are installed; otherwise the exact apt-get line is printed.
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config libtirpc-dev libssl-dev googletest libgtest-dev libgmock-dev
      libbenchmark-dev libgdbm-dev libgdbm-compat-dev munge libmunge-dev clang libfuzzer-14-dev
      libclang-rt-14-dev libc-bin iproute2 passwd util-linux procps openssl
      libmotif-dev libxt-dev libx11-dev xvfb xdotool x11-apps imagemagick x11-utils)
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; run as root:" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
for attempt in 1 2 3; do
  if apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    # munged is used only as a private daemon per test; keep the system one from running.
    if command -v systemctl >/dev/null 2>&1; then systemctl disable --now munge >/dev/null 2>&1 || true; fi
    exit 0
  fi
  echo "apt-get failed (attempt $attempt); retrying" >&2
  sleep 5
done
exit 1
