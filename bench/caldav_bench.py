#!/usr/bin/python3
"""CalDAV throughput of the built server against a throwaway PostgreSQL cluster.

Starts a cluster (scripts/pg.sh), writes a temporary configuration, starts the velmorin binary,
fills one calendar with --events events by PUT, then measures three requests:

  propfind   PROPFIND Depth 1 on the calendar asking for getetag (lists every object)
  multiget   REPORT calendar-multiget for --hrefs hrefs with getetag and calendar-data
  get        GET of a random single object

with wrk when it is installed (for --duration each), otherwise with a small Python client
(--requests requests each), and prints requests per second and latency percentiles.

The user's password is stored as a bcrypt hash of cost --bcrypt-cost (default 4), since every
request verifies it: at the server's usual cost 10 the hash alone takes tens of milliseconds and
would hide what the store does. Pass --bcrypt-cost 10 to see the full per-request price.

  bench/caldav_bench.py --binary build/release/velmorin
"""

import argparse
import base64
import glob
import http.client
import os
import random
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
USER, PASSWORD = "alice", "bench-password"
CALENDAR = f"/{USER}/calendars/work/"


def bcrypt_hash(password, cost):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt  # libxcrypt underneath, which writes $2b$ hashes
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=2**cost))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def default_binary():
    found = [p for p in glob.glob(os.path.join(ROOT, "build", "*", "velmorin")) if os.access(p, os.X_OK)]
    return max(found, key=os.path.getmtime) if found else None


def event(i):
    day = 1 + i % 28
    month = 1 + (i // 28) % 12
    return (
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VEVENT\r\n"
        f"UID:bench-{i}@example.org\r\nDTSTAMP:20240101T000000Z\r\n"
        f"DTSTART:2030{month:02d}{day:02d}T100000Z\r\nDTEND:2030{month:02d}{day:02d}T110000Z\r\n"
        f"SUMMARY:Benchmark event {i}\r\nDESCRIPTION:Event number {i} of the benchmark\r\n"
        "LOCATION:Room 1\r\nCLASS:PUBLIC\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
    )


def object_path(i):
    return f"{CALENDAR}bench-{i}.ics"


PROPFIND_BODY = (
    '<?xml version="1.0" encoding="utf-8"?>'
    '<D:propfind xmlns:D="DAV:"><D:prop><D:getetag/></D:prop></D:propfind>'
)


def multiget_body(hrefs):
    items = "".join(f"<D:href>{h}</D:href>" for h in hrefs)
    return (
        '<?xml version="1.0" encoding="utf-8"?>'
        '<C:calendar-multiget xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
        f"<D:prop><D:getetag/><C:calendar-data/></D:prop>{items}</C:calendar-multiget>"
    )


class Client:
    def __init__(self, port, auth):
        self.port, self.auth = port, auth
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

    def request(self, method, path, body=None, headers=None):
        h = {"Authorization": self.auth}
        h.update(headers or {})
        for attempt in (0, 1):
            try:
                self.conn.request(method, path, body=body, headers=h)
                resp = self.conn.getresponse()
                return resp.status, resp.read()
            except (http.client.HTTPException, ConnectionError):
                if attempt:
                    raise
                self.conn.close()
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)


def fill(port, auth, events, workers):
    errors = []
    next_index = iter(range(events))
    lock = threading.Lock()

    def run():
        c = Client(port, auth)
        while True:
            with lock:
                i = next(next_index, None)
            if i is None:
                return
            status, body = c.request("PUT", object_path(i), event(i), {"Content-Type": "text/calendar"})
            if status != 201:
                errors.append(f"PUT {object_path(i)}: {status} {body[:200]!r}")
                return

    threads = [threading.Thread(target=run) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        sys.exit("fill failed: " + errors[0])


def wait_listening(port, proc, log, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            sys.exit(f"velmorin exited with {proc.returncode}:\n" + open(log).read()[-2000:])
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit("velmorin did not start listening:\n" + open(log).read()[-2000:])


def check(port, auth, events, hrefs):
    """One request of each kind, checked, so that the numbers measure working answers."""
    c = Client(port, auth)
    status, body = c.request("PROPFIND", CALENDAR, PROPFIND_BODY, {"Depth": "1", "Content-Type": "application/xml"})
    etags = body.count(b"getetag>") // 2
    if status != 207 or etags < events:
        sys.exit(f"PROPFIND check failed: {status}, {etags} getetag properties")
    status, body = c.request("REPORT", CALENDAR, multiget_body(hrefs), {"Depth": "1", "Content-Type": "application/xml"})
    found = body.count(b"BEGIN:VCALENDAR")
    if status != 207 or found != len(hrefs):
        sys.exit(f"multiget check failed: {status}, {found} calendars for {len(hrefs)} hrefs")
    status, body = c.request("GET", object_path(0))
    if status != 200 or b"BEGIN:VEVENT" not in body:
        sys.exit(f"GET check failed: {status}")


def lua_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def wrk_scripts(tmp, events, hrefs):
    scripts = {
        "propfind": (
            'wrk.method = "PROPFIND"\nwrk.path = ' + lua_string(CALENDAR) + "\n"
            'wrk.headers["Depth"] = "1"\nwrk.headers["Content-Type"] = "application/xml"\n'
            "wrk.body = " + lua_string(PROPFIND_BODY) + "\n"
        ),
        "multiget": (
            'wrk.method = "REPORT"\nwrk.path = ' + lua_string(CALENDAR) + "\n"
            'wrk.headers["Depth"] = "1"\nwrk.headers["Content-Type"] = "application/xml"\n'
            "wrk.body = " + lua_string(multiget_body(hrefs)) + "\n"
        ),
        "get": (
            "request = function()\n"
            f'  return wrk.format("GET", {lua_string(CALENDAR)} .. "bench-" .. math.random(0, {events - 1}) .. ".ics")\n'
            "end\n"
        ),
    }
    paths = {}
    for name, text in scripts.items():
        paths[name] = os.path.join(tmp, name + ".lua")
        with open(paths[name], "w") as f:
            f.write(text)
    return paths


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def to_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(m.group(1)) * UNITS[m.group(2)] if m else float("nan")


def run_wrk(port, auth, script, args):
    out = subprocess.run(
        ["wrk", f"-t{args.threads}", f"-c{args.connections}", f"-d{args.duration}", "--latency",
         "--timeout", "60s", "-s", script, "-H", f"Authorization: {auth}", f"http://127.0.0.1:{port}"],
        capture_output=True, text=True, check=True,
    ).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    pct = {p: to_ms(v) for p, v in re.findall(r"^\s+(50|75|90|99)%\s+(\S+)", out, re.M)}
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return rps, total, pct, int(bad.group(1)) if bad else 0, errors.group(1) if errors else ""


def run_python(port, auth, kind, events, hrefs, args):
    latencies, failures = [], []
    lock = threading.Lock()
    per_worker = [args.requests // args.connections + (1 if w < args.requests % args.connections else 0)
                  for w in range(args.connections)]

    def one(c, rng):
        if kind == "propfind":
            return c.request("PROPFIND", CALENDAR, PROPFIND_BODY, {"Depth": "1"})
        if kind == "multiget":
            return c.request("REPORT", CALENDAR, multiget_body(hrefs), {"Depth": "1"})
        return c.request("GET", object_path(rng.randrange(events)))

    def worker(n, seed):
        c, rng = Client(port, auth), random.Random(seed)
        for _ in range(n):
            t0 = time.perf_counter()
            status, _ = one(c, rng)
            dt = (time.perf_counter() - t0) * 1e3
            with lock:
                latencies.append(dt)
                if status >= 400:
                    failures.append(status)

    start = time.perf_counter()
    threads = [threading.Thread(target=worker, args=(n, w)) for w, n in enumerate(per_worker)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    q = statistics.quantiles(latencies, n=100, method="inclusive") if len(latencies) > 1 else latencies * 99
    pct = {"50": q[49], "75": q[74], "90": q[89], "99": q[98]}
    return len(latencies) / elapsed, len(latencies), pct, len(failures), ""


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=default_binary(), help="the velmorin binary (default: newest build/*/velmorin)")
    ap.add_argument("--events", type=int, default=10000)
    ap.add_argument("--hrefs", type=int, default=500, help="hrefs per calendar-multiget")
    ap.add_argument("--duration", default="10s", help="wrk duration per measurement")
    ap.add_argument("--requests", type=int, default=200, help="requests per measurement without wrk")
    ap.add_argument("--threads", type=int, default=2, help="wrk threads")
    ap.add_argument("--connections", type=int, default=4, help="concurrent connections")
    ap.add_argument("--fill-workers", type=int, default=8)
    ap.add_argument("--bcrypt-cost", type=int, default=4)
    ap.add_argument("--pg-port", type=int, default=0, help="port of the throwaway cluster (default: a free one)")
    ap.add_argument("--python-client", action="store_true", help="measure with the Python client even if wrk exists")
    ap.add_argument("--only", nargs="*", choices=["propfind", "multiget", "get"], default=["propfind", "multiget", "get"])
    args = ap.parse_args()
    if not args.binary or not os.access(args.binary, os.X_OK):
        sys.exit("no velmorin binary; build one and pass --binary")
    if args.hrefs > args.events:
        sys.exit("--hrefs must not exceed --events")

    tmp = tempfile.mkdtemp(prefix="velmorin-bench-")
    os.chmod(tmp, 0o755)  # the cluster's owner (postgres, when run as root) must reach pg/
    pgdir = os.path.join(tmp, "pg")
    pg_port = args.pg_port or free_port()
    server = None
    try:
        url = subprocess.run([os.path.join(ROOT, "scripts", "pg.sh"), "start", pgdir, str(pg_port)],
                             capture_output=True, text=True, check=True).stdout.strip()
        port = free_port()
        config = os.path.join(tmp, "config.yaml")
        with open(config, "w") as f:
            f.write(
                f'server:\n  bind_address: "127.0.0.1:{port}"\n  public_url: "http://127.0.0.1:{port}/"\n'
                f'database:\n  url: "{url}"\n'
                f'users:\n  - {{name: {USER}, password: "{bcrypt_hash(PASSWORD, args.bcrypt_cost)}"}}\n'
                f"calendars:\n  - {{id: work, owner: {USER}}}\n"
            )
        log = os.path.join(tmp, "server.log")
        with open(log, "w") as logf:
            server = subprocess.Popen([args.binary, "-c", config], stdout=logf, stderr=logf)
        wait_listening(port, server, log)
        auth = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()

        t0 = time.perf_counter()
        fill(port, auth, args.events, args.fill_workers)
        fill_s = time.perf_counter() - t0
        hrefs = [object_path(i) for i in random.Random(1).sample(range(args.events), args.hrefs)]
        check(port, auth, args.events, hrefs)

        use_wrk = shutil.which("wrk") and not args.python_client
        print(f"velmorin {args.binary}")
        print(f"{args.events} events stored by PUT in {fill_s:.1f} s ({args.events / fill_s:.0f}/s, "
              f"{args.fill_workers} clients); bcrypt cost {args.bcrypt_cost}")
        how = (f"wrk -t{args.threads} -c{args.connections} -d{args.duration}" if use_wrk
               else f"python client, {args.requests} requests over {args.connections} connections")
        print(f"measured with {how}\n")
        print(f"{'request':<10} {'req/s':>10} {'requests':>9} {'p50 ms':>9} {'p75 ms':>9} {'p90 ms':>9} {'p99 ms':>9}  errors")
        scripts = wrk_scripts(tmp, args.events, hrefs) if use_wrk else {}
        for kind in args.only:
            if use_wrk:
                rps, total, pct, bad, sock = run_wrk(port, auth, scripts[kind], args)
            else:
                rps, total, pct, bad, sock = run_python(port, auth, kind, args.events, hrefs, args)
            errs = f"{bad} non-2xx" + (f"; socket {sock}" if sock else "")
            print(f"{kind:<10} {rps:>10.1f} {total:>9} " +
                  " ".join(f"{pct.get(p, float('nan')):>9.2f}" for p in ("50", "75", "90", "99")) + f"  {errs}")
    finally:
        if server is not None and server.poll() is None:
            server.terminate()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        subprocess.run([os.path.join(ROOT, "scripts", "pg.sh"), "stop", pgdir], check=False)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
