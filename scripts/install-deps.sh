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
  libsqlite3-dev sqlite3 nlohmann-json3-dev libre2-dev libcrypt-dev libjemalloc-dev
  zlib1g-dev libzip-dev libmariadb-dev libpq-dev libcurl4-openssl-dev
  libgmime-3.0-dev libgumbo-dev libacl1-dev acl
  # the zone database that date.timezone names are checked against
  tzdata
  # the repository set-up reads the signing key it downloads with gpg
  gnupg
  # the web-server reconcile makes its default TLS pair with openssl
  openssl
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev util-linux iproute2 curl nghttp2-client wrk
  nginx-light
  # the fuzz harnesses (make fuzz): clang with libFuzzer and its sanitizer runtimes
  clang-16 libfuzzer-16-dev libclang-rt-16-dev
  # database servers the peer tests start for themselves (tests/peers)
  mariadb-server mariadb-client postgresql
  # the DNS server the peer tests start (tests/peers), dig to ask it, and the
  # firewall tool the firewall set-up drives inside a private network namespace
  pdns-server pdns-backend-sqlite3 bind9-dnsutils ufw
  # certificate issuance: certbot against the pebble ACME server the tests start (tests/peers)
  certbot pebble
  # the SMTP relay the mail transport tests talk to (tests/peers)
  python3-aiosmtpd
  # the host's mail servers that the mail file tests start in a sandbox (tests/peers)
  postfix dovecot-core dovecot-imapd dovecot-lmtpd
  # the file manager's archives are read back with these
  zip unzip python3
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
  # Postfix gets no configuration of its own: the tests write theirs.
  echo "postfix postfix/main_mailer_type select No configuration" |
    "${sudo_cmd[@]}" debconf-set-selections
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The nginx package starts its service on install; the benchmarks start their own.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet nginx 2>/dev/null; then
  "${sudo_cmd[@]}" systemctl disable --now nginx >/dev/null 2>&1 || true
fi

# The certbot package enables its renewal timer; on this machine nothing is to renew.
if command -v systemctl >/dev/null 2>&1; then
  "${sudo_cmd[@]}" systemctl disable certbot.timer >/dev/null 2>&1 || true
  if [ -d /run/systemd/system ]; then
    "${sudo_cmd[@]}" systemctl stop certbot.timer >/dev/null 2>&1 || true
  fi
fi

# The database and mail packages start their servers on install, on the
# default ports and sockets; the tests start servers of their own, so the
# package ones are stopped and kept from starting again, with or without a
# booted systemd.
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  for unit in mariadb postgresql pdns postfix dovecot; do
    "${sudo_cmd[@]}" systemctl disable --now "$unit" >/dev/null 2>&1 || true
  done
fi
if command -v pg_lsclusters >/dev/null 2>&1; then
  pg_lsclusters --no-header 2>/dev/null | while read -r version cluster _ status _; do
    if [ "$status" = online ]; then
      "${sudo_cmd[@]}" pg_ctlcluster "$version" "$cluster" stop >/dev/null 2>&1 || true
    fi
    conf="/etc/postgresql/$version/$cluster/start.conf"
    if [ -f "$conf" ] && ! grep -qx disabled "$conf"; then
      echo disabled | "${sudo_cmd[@]}" tee "$conf" >/dev/null
    fi
  done
fi
if [ -f /run/mysqld/mysqld.pid ]; then
  "${sudo_cmd[@]}" kill "$(cat /run/mysqld/mysqld.pid)" 2>/dev/null || true
fi
for pidfile in /run/pdns/pdns.pid /run/dovecot/master.pid /var/spool/postfix/pid/master.pid; do
  [ -f "$pidfile" ] || continue
  # Postfix pads the pid with blanks.
  pid=$(tr -dc 0-9 <"$pidfile")
  if [ -n "$pid" ]; then
    "${sudo_cmd[@]}" kill "$pid" 2>/dev/null || true
  fi
done
if command -v update-rc.d >/dev/null 2>&1; then
  for unit in mariadb postgresql pdns postfix dovecot; do
    [ -f "/etc/init.d/$unit" ] && "${sudo_cmd[@]}" update-rc.d "$unit" disable >/dev/null 2>&1 || true
  done
fi

if [ -f web/package-lock.json ]; then
  stamp=web/node_modules/.install-stamp
  if [ ! -f "$stamp" ] || [ web/package-lock.json -nt "$stamp" ]; then
    (cd web && npm ci --no-audit --no-fund)
    touch "$stamp"
  fi
fi
