#!/usr/bin/python3
"""Authenticated GET of one event with cost-10 bcrypt hashes: velmorin with and without the
credential memo against Radicale, in one run.

Starts a throwaway PostgreSQL cluster (scripts/pg.sh) and the server twice on free 127.0.0.1
ports, once with `server.auth_cache_seconds: 0` (a bcrypt comparison on every request) and once
with --memo-seconds, then Radicale (Debian's `radicale`, htpasswd with bcrypt) with a throwaway
storage folder. The user's password is a cost-10 bcrypt hash in both servers. Each stores one
event by PUT and answers GETs of it from --connections concurrent connections for --duration
seconds (wrk with bench/lua/request.lua when wrk is installed, else the Python client of
bench/http_bench.py, which also stops after --requests requests). Prints requests per second,
latency p50/p99 and each run's ratio to Radicale, and the bcrypt comparisons and memo hits the
server counted in each run.

Per-request logging is off in all three runs (velmorin `log_level: warn` without the access
log, Radicale at level `warning`), and Radicale may hold --connections * 2 connections.

  bench/auth_bench.py [--duration 10] [--connections 16] [--memo-seconds 300]
                      [--binary build/bench/velmorin]
"""
import argparse
import base64
import datetime
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_bench as hb  # noqa: E402

BCRYPT_COST = 10
EVENT = 2  # a plain timed PUBLIC event of http_bench.py
PEER_CALENDAR = f"/{hb.USER}/work/"
PEER_PACKAGES = ("radicale", "python3-passlib", "python3-bcrypt")


def velmorin_config(db_url, password_hash, memo_seconds, metrics_port):
    return (
        'server:\n  bind_address: "127.0.0.1:@PORT@"\n'
        f"  auth_cache_seconds: {memo_seconds}\n"
        f'  metrics_address: "127.0.0.1:{metrics_port}"\n'
        "  log_level: warn\n  access_log: false\n"
        f'database:\n  url: "{db_url}"\n'
        f'users:\n  - {{name: {hb.USER}, password: "{password_hash}"}}\n'
        f"calendars:\n  - {{id: work, owner: {hb.USER}}}\n")


def peer_config(port, tmp, connections):
    return (f"[server]\nhosts = 127.0.0.1:{port}\nmax_connections = {connections * 2}\n"
            "ssl = False\n"
            f"[auth]\ntype = htpasswd\nhtpasswd_filename = {os.path.join(tmp, 'htpasswd')}\n"
            "htpasswd_encryption = bcrypt\n"
            "[rights]\ntype = owner_only\n"
            f"[storage]\nfilesystem_folder = {os.path.join(tmp, 'radicale-storage')}\n"
            "[web]\ntype = none\n[logging]\nlevel = warning\n")


def peer_missing():
    """The Debian packages of Radicale's set-up that are not installed."""
    missing = []
    for package in PEER_PACKAGES:
        try:
            out = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                                 capture_output=True, text=True, timeout=30).stdout
        except FileNotFoundError:
            out = ""
        if "install ok installed" not in out:
            missing.append(package)
    return missing


class Peer(hb.Child):
    """Radicale as a child process on a free loopback port."""

    def __init__(self, tmp):
        super().__init__(tmp, "radicale")

    def start(self, connections):
        self.port = hb.free_port()
        config = os.path.join(self.tmp, "radicale.conf")
        with open(config, "w") as f:
            f.write(peer_config(self.port, self.tmp, connections))
        self.launch(["radicale", "-C", config], "radicale")


def auth_counts(metrics_port):
    """bcrypt comparisons that matched, and memo hits, as the server's metrics count them."""
    with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=10) as resp:
        text = resp.read().decode()

    def value(pattern):
        m = re.search(r"^" + pattern + r"\s+([\d.e+]+)\s*$", text, re.M)
        return int(float(m.group(1))) if m else 0

    return (value(r'velmorin_auth_verifications_total\{outcome="matched"\}'),
            value(r"velmorin_auth_memo_hits_total"))


def put_event(port, auth, path, body):
    status, _, answer = hb.Client(port, auth).request(
        "PUT", path, body, {"Content-Type": "text/calendar; charset=utf-8"})
    if status not in (201, 204):
        raise hb.BenchError(f"PUT {path}: {status} {answer[:200]!r}")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(hb.ROOT, "build", "bench", "velmorin"))
    ap.add_argument("--duration", type=int, default=10, help="seconds per run (default 10)")
    ap.add_argument("--connections", type=int, default=16,
                    help="concurrent connections (default 16)")
    ap.add_argument("--threads", type=int, default=4, help="wrk threads (default 4)")
    ap.add_argument("--memo-seconds", type=int, default=300,
                    help="server.auth_cache_seconds of the run with the memo (default 300)")
    ap.add_argument("--requests", type=int, default=200000,
                    help="request cap per run for the Python client (default 200000)")
    ap.add_argument("--python-client", action="store_true", help="do not use wrk")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no velmorin binary at {args.binary}; build it (see README.md) or pass --binary")
    if args.duration < 1 or args.connections < 1 or args.threads < 1 or args.memo_seconds < 1:
        sys.exit("--duration, --connections, --threads and --memo-seconds must be positive")
    missing = peer_missing()
    if missing:
        sys.exit(f"auth_bench compares with Radicale and needs the Debian packages "
                 f"{' '.join(PEER_PACKAGES)}; missing: {' '.join(missing)}. Install them with\n"
                 f"  apt-get install {' '.join(PEER_PACKAGES)}\n"
                 "or VELMORIN_WITH_BENCH=1 scripts/install-deps.sh")
    use_wrk = shutil.which("wrk") is not None and not args.python_client

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, hb.on_signal)
    tmp = tempfile.mkdtemp(prefix="velmorin-auth-bench-")
    os.chmod(tmp, 0o755)  # the cluster's owner (postgres, when run as root) must reach pg/
    cluster = hb.Cluster(tmp)
    servers = []
    peer = Peer(tmp)
    try:
        run(args, use_wrk, tmp, cluster, servers, peer)
    except (hb.BenchError, subprocess.SubprocessError, OSError) as e:
        print(f"auth_bench: {e}", file=sys.stderr)
        raise SystemExit(1)
    except KeyboardInterrupt:
        print("auth_bench: interrupted", file=sys.stderr)
        raise SystemExit(130)
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        peer.stop()
        for s in servers:
            s.stop()
        cluster.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def run(args, use_wrk, tmp, cluster, servers, peer):
    t0 = time.perf_counter()
    password_hash = hb.bcrypt_hash(hb.PASSWORD, BCRYPT_COST)
    hash_ms = (time.perf_counter() - t0) * 1e3
    auth = "Basic " + base64.b64encode(f"{hb.USER}:{hb.PASSWORD}".encode()).decode()
    with open(os.path.join(tmp, "htpasswd"), "w") as f:
        f.write(f"{hb.USER}:{password_hash}\n")
    today = datetime.datetime.now(datetime.timezone.utc).date()
    body = hb.event(EVENT, today)

    def ok_get(status, _dav, answer):
        hb.expect(status == 200 and b"BEGIN:VEVENT" in answer, f"GET: {status}")

    measure = hb.run_wrk if use_wrk else hb.run_python
    how = (f"wrk -t{min(args.threads, args.connections)} -c{args.connections} -d{args.duration}s "
           f"with bench/lua/request.lua" if use_wrk else
           f"Python client, {args.connections} connections, {args.duration} s or "
           f"{args.requests} requests per run")
    version = subprocess.run(["radicale", "--version"], capture_output=True, text=True,
                             timeout=30).stdout.strip()
    print(f"authenticated GET of one event: {args.binary} against radicale {version}")
    print(f"passwords: bcrypt cost {BCRYPT_COST} in both servers (making the hash here took "
          f"{hash_ms:.0f} ms, about one comparison)")
    print(f"client: {how}; per-request logging off in all runs\n")
    sys.stdout.flush()

    db_url = cluster.start()
    rows = []
    for memo in (0, args.memo_seconds):
        name = f"velmorin memo {memo} s" if memo else "velmorin no memo"
        server = hb.Server(args.binary, tmp, f"memo-{memo}")
        servers.append(server)
        metrics_port = hb.free_port()
        server.start(velmorin_config(db_url, password_hash, memo, metrics_port))
        w = hb.Workload(name, "", "GET", hb.event_path(EVENT), check=ok_get)
        if memo == 0:
            put_event(server.port, auth, w.path, body)
        hb.verify(w, server.port, auth)
        before = auth_counts(metrics_port)
        result = measure(w, server.port, auth, args)
        after = auth_counts(metrics_port)
        result["bcrypt"], result["memo"] = (a - b for a, b in zip(after, before))
        rows.append((name, result))
        server.stop()

    peer.start(args.connections)
    client = hb.Client(peer.port, auth)
    status, _, answer = client.request("MKCALENDAR", PEER_CALENDAR)
    if status != 201:
        raise hb.BenchError(f"radicale MKCALENDAR {PEER_CALENDAR}: {status} {answer[:200]!r}")
    w = hb.Workload("radicale", "", "GET", f"{PEER_CALENDAR}ev-{EVENT}.ics", check=ok_get)
    put_event(peer.port, auth, w.path, body)
    hb.verify(w, peer.port, auth)
    result = measure(w, peer.port, auth, args)
    result["bcrypt"] = result["memo"] = None
    rows.append(("radicale", result))
    peer.stop()

    base = rows[-1][1]["rps"]
    print(f"{'server':<20} {'req/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'requests':>9} "
          f"{'errors':>6} {'vs radicale':>11} {'bcrypt':>8} {'memo hits':>9}")
    for name, r in rows:
        counts = ("-", "-") if r["bcrypt"] is None else (r["bcrypt"], r["memo"])
        print(f"{name:<20} {r['rps']:>9.1f} {r['p50']:>8.2f} {r['p99']:>8.2f} {r['n']:>9} "
              f"{r['errors']:>6} {r['rps'] / base:>10.1f}x {counts[0]:>8} {counts[1]:>9}")
    print("\nbcrypt, memo hits: matched comparisons and memo hits the server counted in the run")
    print(f"velmorin without the memo / radicale: {rows[0][1]['rps'] / base:.1f}x")
    print(f"velmorin with the memo / radicale: {rows[1][1]['rps'] / base:.1f}x")


if __name__ == "__main__":
    main()
