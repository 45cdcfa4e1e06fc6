#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need, from Debian's
# packages and the npm registry only. Safe to run again: it does nothing when all
# packages are present.
set -euo pipefail

cd "$(dirname "$0")/.."

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config make git ca-certificates ccache lld
  # libraries
  libfmt-dev libboost1.81-dev libboost-url1.81-dev libnghttp2-dev libssl-dev
  libsqlite3-dev sqlite3 nlohmann-json3-dev libre2-dev libcrypt-dev libjwt-dev
  zlib1g-dev libzip-dev libmariadb-dev libpq-dev libcurl4-openssl-dev
  libgmime-3.0-dev libgumbo-dev libacl1-dev acl
  # the zone database that date.timezone names are checked against
  tzdata
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev util-linux curl nghttp2-client wrk
  nginx-light
  # the fuzz harnesses (make fuzz): clang with libFuzzer and its sanitizer runtimes
  clang-16 libfuzzer-16-dev libclang-rt-16-dev
  # browser tests
  chromium chromium-driver
)
# The machine may carry its own Node.js build (with npm inside); Debian's only when none is there.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The nginx package starts its service on install; the benchmarks start their own.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet nginx 2>/dev/null; then
  "${sudo_cmd[@]}" systemctl disable --now nginx >/dev/null 2>&1 || true
fi

if [ -f web/package-lock.json ]; then
  stamp=web/node_modules/.install-stamp
  if [ ! -f "$stamp" ] || [ web/package-lock.json -nt "$stamp" ]; then
    (cd web && npm ci --no-audit --no-fund)
    touch "$stamp"
  fi
fi
