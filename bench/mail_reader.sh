#!/usr/bin/env bash
# Mailbox reader benchmark: the daemon (build/yolvanex) on a host of its own
# inside the host-path sandbox, beside the host's real Postfix and Dovecot.
# A mailbox made through the daemon holds BENCH_MAIL_MESSAGES (10000)
# messages written by Python's email package (1-60 KB, a tenth multipart,
# Maildir names with flags, modification times spread over a year) in its
# INBOX's cur and new. Timed, each BENCH_ROUNDS (20) times in turn:
# - the first and the last page of GET /api/mailbox/{mid}/messages over HTTPS
#   with a reader session (one kept-alive connection);
# - a plain Python listing doing the same work (scan new and cur, stat, sort
#   by time and name, parse the page's 50 headers with BytesHeaderParser);
# - `doveadm fetch -u info@example.com "hdr.subject hdr.from date.received"
#   mailbox INBOX` of every message, its index warm.
# Prints the medians and the ratios, ours over each reference. It measures;
# it never fails on a slow figure.
#
#   BENCH_MAIL_MESSAGES=10000 BENCH_ROUNDS=20 ./bench/mail_reader.sh
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
. bench/lib/daemon_session.sh
daemon_bin=${BENCH_DAEMON:-$root/build/yolvanex}
fake_bin=${BENCH_FAKE:-$root/build/yol_sandbox_fake}
host_bin=${BENCH_MAIL_HOST:-$root/build/yol_bench_mail_host}

if [ "${1:-}" != "--inside" ]; then
  bench_require "curl sqlite3 python3 doveadm useradd postfix" "$daemon_bin" "$fake_bin" "$host_bin"
  bench_sandbox_options=(--net --overlay /run --tree /var/spool/postfix --tree /var/lib/postfix)
  BENCH_MAIL_HOST=$host_bin bench_exec_in_sandbox "$0" "$daemon_bin" "$fake_bin" /usr/bin/systemctl
fi

messages=${BENCH_MAIL_MESSAGES:-10000}
rounds=${BENCH_ROUNDS:-20}
store=/var/lib/yolvanex/db
mkdir -p "$store"

# The mail servers (and the virtual mail account, the storage root and the
# managed marker they need) run until their driver's standard input closes.
coproc MAILHOST { "$BENCH_MAIL_HOST" "$YOL_SANDBOX_DIR"; }
read -r ready <&"${MAILHOST[0]}" || true
[ "${ready:-}" = ready ] || { echo "bench: the mail servers did not start" >&2; exit 1; }

bench_start_daemon "$daemon_bin"
trap 'kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true
  exec {MAILHOST[1]}>&-; wait "$MAILHOST_PID" 2>/dev/null || true' EXIT
bench_admin_session "$store"
csrf=$(bench_csrf /api/auth/me)
admin_id=$(sqlite3 "$store/system.db" "SELECT id FROM users WHERE role = 'admin' LIMIT 1;" </dev/null)
sqlite3 "$store/web.db" "INSERT INTO domains (id, domain, document_root, user_id, status)
  VALUES (1, 'example.com', '/srv/yolvanex/sites/example.com/public_html', $admin_id, 'active');" \
  </dev/null
api() {
  curl -sk --fail-with-body -H "Host: 127.0.0.1:$port" -H "Origin: https://127.0.0.1:$port" \
    -H "X-Yolvanex-CSRF: $csrf" -H 'Content-Type: application/json' \
    -b "__Host-yolvanex_session=$cookie" "$@"
}
api -o /dev/null -X POST --data '{"local_part":"info","password":"correct horse battery",
  "quota_mb":2048,"active":true}' "https://127.0.0.1:$port/api/domains/1/mailboxes"
reader=$(api -D - -o /dev/null -X POST \
  --data '{"email":"info@example.com","password":"correct horse battery"}' \
  "https://127.0.0.1:$port/api/mailbox/1/login" |
  tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \(__Host-yolvanex_mailbox_1=[0-9a-f]*\);.*/\1/p')
[ -n "$reader" ] || { echo "bench: the reader login failed" >&2; exit 1; }

maildir=/srv/yolvanex/mail/mailbox-1/Maildir
python3 - "$maildir" "$messages" <<'PY'
import os, random, sys
from email.message import EmailMessage
maildir, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
words = ("invoice report meeting order delivery account update schedule project question "
         "holiday budget contract review draft").split()
start = 1_765_000_000
for i in range(count):
    m = EmailMessage()
    m["From"] = "%s <%s@example.org>" % (rng.choice(words).title(), rng.choice(words))
    m["To"] = "info@example.com"
    m["Subject"] = " ".join(rng.choice(words) for _ in range(rng.randint(2, 7)))
    m["Date"] = "Tue, 15 Dec 2026 09:%02d:%02d +0000" % (i // 60 % 60, i % 60)
    m["Message-ID"] = "<%d.%d@example.org>" % (i, rng.getrandbits(32))
    size = rng.randint(1_000, 60_000)
    text = ("%s\n" % " ".join(rng.choice(words) for _ in range(12))) * (size // 90 + 1)
    m.set_content(text[:size])
    if i % 10 == 0:
        m.add_attachment(os.urandom(size // 2), maintype="application", subtype="pdf",
                         filename="scan-%d.pdf" % i)
    data = m.as_bytes()
    when = start + rng.randint(0, 365 * 86400)
    # Dovecot takes S= for the file's size.
    name = "%d.M%dP%d.mail.example.test,S=%d" % (when, rng.getrandbits(20), i, len(data))
    if i % 20 == 0:
        path = os.path.join(maildir, "new", name)
    else:
        path = os.path.join(maildir, "cur", name + ":2," + rng.choice(["S", "RS", "", "FS", "S"]))
    with open(path, "wb") as f:
        f.write(data)
    ns = when * 1_000_000_000 + rng.randint(0, 999_999_999)
    os.utime(path, ns=(ns, ns))
PY
chown -R yolmail: /srv/yolvanex/mail/mailbox-1

python3 - "$port" "$cookie" "$reader" "$maildir" "$rounds" "$messages" <<'PY'
import http.client, os, ssl, statistics, subprocess, sys, time
from email.parser import BytesHeaderParser
port, cookie, reader, maildir, rounds, count = sys.argv[1:7]
rounds = int(rounds)
conn = http.client.HTTPSConnection("127.0.0.1", int(port),
                                   context=ssl._create_unverified_context())
headers = {"Host": "127.0.0.1:" + port,
           "Cookie": "__Host-yolvanex_session=%s; %s" % (cookie, reader)}
last = (int(count) - 1) // 50 * 50

def ours(offset):
    t = time.perf_counter_ns()
    conn.request("GET", "/api/mailbox/1/messages?offset=%d" % offset, headers=headers)
    answer = conn.getresponse()
    body = answer.read()
    if answer.status != 200:
        sys.exit("bench: the listing answered %d: %s" % (answer.status, body[:200]))
    return (time.perf_counter_ns() - t) / 1e6

def python(offset):
    t = time.perf_counter_ns()
    found = []
    for bucket in ("new", "cur"):
        d = os.path.join(maildir, bucket)
        for e in os.scandir(d):
            st = e.stat(follow_symlinks=False)
            if e.is_file(follow_symlinks=False):
                found.append((st.st_mtime_ns, e.name, e.path, st.st_size))
    found.sort(key=lambda c: (c[0], c[1].encode()), reverse=True)
    parser = BytesHeaderParser()
    for _, name, path, _ in found[offset:offset + 50]:
        with open(path, "rb") as f:
            h = parser.parsebytes(f.read(65536))
            h["Subject"], h["From"], h["To"], h["Date"]
    return (time.perf_counter_ns() - t) / 1e6

doveadm = ["doveadm", "fetch", "-u", "info@example.com", "hdr.subject hdr.from date.received",
           "mailbox", "INBOX"]
def dove():
    t = time.perf_counter_ns()
    subprocess.run(doveadm, check=True, stdout=subprocess.DEVNULL)
    return (time.perf_counter_ns() - t) / 1e6

dove(); ours(0); python(0)  # the index built, the caches warm
runs = {k: [] for k in ("first", "last", "py_first", "py_last", "doveadm")}
for _ in range(rounds):
    runs["first"].append(ours(0))
    runs["last"].append(ours(last))
    runs["py_first"].append(python(0))
    runs["py_last"].append(python(last))
    runs["doveadm"].append(dove())
m = {k: statistics.median(v) for k, v in runs.items()}
print("mailbox reader, %s messages: first page %.1f ms, last page %.1f ms; Python listing "
      "%.1f / %.1f ms (ratio %.2f / %.2f); doveadm fetch of all %.1f ms (ratio %.2f / %.2f); "
      "medians of %d rounds"
      % (count, m["first"], m["last"], m["py_first"], m["py_last"], m["first"] / m["py_first"],
         m["last"] / m["py_last"], m["doveadm"], m["first"] / m["doveadm"],
         m["last"] / m["doveadm"], rounds))
PY
