#!/usr/bin/python3
"""HTTP throughput and latency of the built velmorin server, as ratios to a baseline request.

Starts a throwaway PostgreSQL cluster (scripts/pg.sh) and the server on free 127.0.0.1 ports,
stores --events events and --contacts contacts by PUT, then measures each workload for
--duration seconds (wrk with bench/lua/request.lua when wrk is installed, else a Python client
that also stops after --requests requests) and prints requests per second, latency p50/p90/p99
and each workload's cost relative to an authenticated OPTIONS on the principal.

A second server start on the same database, with the calendar's colour removed from the
configuration, measures the colour rewriting of calendar PROPFINDs against in-run peers.

  bench/http_bench.py [--events N] [--contacts N] [--duration S] [--binary PATH]
"""

import argparse
import base64
import concurrent.futures
import ctypes
import ctypes.util
import datetime
import http.client
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PG_SH = os.path.join(ROOT, "scripts", "pg.sh")
LUA_SCRIPT = os.path.join(ROOT, "bench", "lua", "request.lua")

USER, PASSWORD = "alice", "bench-password"
BCRYPT_COST = 4
COLOR = "#FF8800"
PRINCIPAL = f"/{USER}/"
CALENDAR = f"/{USER}/calendars/work/"
ADDRESS_BOOK = f"/{USER}/addressbooks/contacts/"
FEED_ALL = f"/public/{USER}/work.ics"
FEED_MIRROR = f"/public/{USER}/mirror.ics"
FEED_FUTURE = f"/public/{USER}/upcoming.ics"
MULTIGET_HREFS = 500


class BenchError(Exception):
    pass


def on_signal(signum, _frame):
    raise KeyboardInterrupt(f"signal {signum}")


def bcrypt_hash(password, cost):
    """A $2b$ hash from the system's libxcrypt, the library the server verifies with."""
    lib = ctypes.CDLL(ctypes.util.find_library("crypt") or "libcrypt.so.1")
    lib.crypt_gensalt.restype = ctypes.c_char_p
    lib.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    salt = lib.crypt_gensalt(b"$2b$", cost, None, 0)
    out = lib.crypt(password.encode(), salt) if salt else None
    if not out or not out.startswith(b"$2b$"):
        raise BenchError("libcrypt could not make a bcrypt hash")
    return out.decode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- data ---------------------------------------------------------------------------------------

def event_path(i):
    return f"{CALENDAR}ev-{i}.ics"


def contact_path(i):
    return f"{ADDRESS_BOOK}c-{i}.vcf"


def event(i, today):
    """Events spread evenly over two years back and two years ahead, so that about half have
    ended; every 10th recurs weekly (8 times), every 10th is all-day; classes mixed."""
    day = today + datetime.timedelta(days=(i * 7919) % 1461 - 730)
    if i % 7 == 3:
        cls = "CONFIDENTIAL"
    elif i % 19 == 5:
        cls = "PRIVATE"
    else:
        cls = "PUBLIC"
    if i % 10 == 1:
        when = (f"DTSTART;VALUE=DATE:{day:%Y%m%d}\r\n"
                f"DTEND;VALUE=DATE:{day + datetime.timedelta(days=1):%Y%m%d}\r\n")
    else:
        hour = 8 + i % 10
        when = f"DTSTART:{day:%Y%m%d}T{hour:02d}0000Z\r\nDTEND:{day:%Y%m%d}T{hour:02d}4500Z\r\n"
    if i % 10 == 0:
        when += "RRULE:FREQ=WEEKLY;COUNT=8\r\n"
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//velmorin bench//EN\r\nBEGIN:VEVENT\r\n"
            f"UID:bench-{i}@example.org\r\nDTSTAMP:20240101T000000Z\r\n{when}"
            f"SUMMARY:Meeting {i} about topic {i % 97}\r\n"
            f"DESCRIPTION:Agenda for meeting {i}\\, with notes\\; see the minutes.\r\n"
            f"LOCATION:Room {i % 40}\r\nCLASS:{cls}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")


def contact(i):
    return ("BEGIN:VCARD\r\nVERSION:3.0\r\n"
            f"UID:contact-{i}@example.org\r\nFN:Person {i}\r\nN:{i};Person;;;\r\n"
            f"EMAIL;TYPE=work:person{i}@example.org\r\nTEL;TYPE=cell:+49 30 {1000000 + i}\r\n"
            f"ORG:Company {i % 50}\r\nADR;TYPE=work:;;Street {i % 300};Berlin;;10115;Germany\r\n"
            "END:VCARD\r\n")


PROPFIND_ETAG = ('<?xml version="1.0" encoding="utf-8"?>\n'
                 '<D:propfind xmlns:D="DAV:"><D:prop><D:getetag/></D:prop></D:propfind>\n')

CALENDAR_QUERY_ETAG = (
    '<?xml version="1.0" encoding="utf-8"?>\n'
    '<C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
    '<D:prop><D:getetag/></D:prop>'
    '<C:filter><C:comp-filter name="VCALENDAR"/></C:filter></C:calendar-query>\n')


def multiget(kind, ns, data_prop, hrefs):
    items = "".join(f"<D:href>{h}</D:href>" for h in hrefs)
    return (f'<?xml version="1.0" encoding="utf-8"?>\n<C:{kind} xmlns:D="DAV:" xmlns:C="{ns}">'
            f"<D:prop><D:getetag/><C:{data_prop}/></D:prop>{items}</C:{kind}>\n")


# --- processes ----------------------------------------------------------------------------------

class Cluster:
    def __init__(self, tmp):
        self.dir = os.path.join(tmp, "pg")
        self.started = False

    def start(self):
        port = free_port()
        self.started = True
        out = subprocess.run([PG_SH, "start", self.dir, str(port)], capture_output=True, text=True,
                             timeout=240)
        if out.returncode != 0:
            raise BenchError("scripts/pg.sh start failed:\n" + out.stderr[-2000:])
        return out.stdout.strip()

    def stop(self):
        if self.started:
            subprocess.run([PG_SH, "stop", self.dir], capture_output=True, timeout=90)
            self.started = False


class Child:
    """A server as a child process on a free loopback port, its output in `<name>.log` of `tmp`."""

    def __init__(self, tmp, name):
        self.tmp, self.name = tmp, name
        self.proc = None
        self.port = None
        self.log = os.path.join(tmp, f"{name}.log")

    def launch(self, argv, what):
        """Runs `argv` in `tmp` and waits until self.port accepts connections."""
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen(argv, cwd=self.tmp, stdout=log, stderr=log,
                                         stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise BenchError(f"{what} exited with {self.proc.returncode}:\n{self.tail()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise BenchError(f"{what} did not start listening within 30 s:\n" + self.tail())

    def tail(self):
        try:
            with open(self.log, errors="replace") as f:
                return "".join(f.readlines()[-20:])
        except OSError:
            return ""

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)


class Server(Child):
    def __init__(self, binary, tmp, name):
        super().__init__(tmp, name)
        # The server runs in `tmp`: a relative path names a binary from where the bench started.
        self.binary = os.path.abspath(binary)

    def start(self, config_text):
        self.port = free_port()
        config = os.path.join(self.tmp, f"{self.name}.yaml")
        with open(config, "w") as f:
            f.write(config_text.replace("@PORT@", str(self.port)))
        self.launch([self.binary, "-c", config], "velmorin")


def config_text(db_url, password_hash, color):
    color_line = f'    color: "{color}"\n' if color else ""
    return (
        'server:\n  bind_address: "127.0.0.1:@PORT@"\n'
        f'database:\n  url: "{db_url}"\n'
        f'users:\n  - {{name: {USER}, password: "{password_hash}"}}\n'
        f"calendars:\n  - id: work\n    owner: {USER}\n{color_line}"
        "    access:\n      - {ics: all}\n"
        f"address_books:\n  - {{id: contacts, owner: {USER}}}\n"
        "aggregates:\n"
        f"  - {{id: mirror, owner: {USER}, sources: [work], access: [{{ics: all}}]}}\n"
        f"  - {{id: upcoming, owner: {USER}, sources: [work], access: [{{ics: future-only}}]}}\n")


# --- HTTP client --------------------------------------------------------------------------------

class Client:
    def __init__(self, port, auth):
        self.port, self.auth = port, auth
        self.conn = None

    def request(self, method, path, body=None, headers=None):
        h = dict(headers or {})
        if self.auth:
            h["Authorization"] = self.auth
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            try:
                self.conn.request(method, path, body=body, headers=h)
                resp = self.conn.getresponse()
                return resp.status, resp.getheader("DAV", ""), resp.read()
            except (http.client.HTTPException, OSError):
                self.conn.close()
                self.conn = None
                if attempt:
                    raise


def fill(port, auth, count, path_of, body_of, content_type, workers):
    local = threading.local()

    def put(i):
        if not hasattr(local, "client"):
            local.client = Client(port, auth)
        status, _, body = local.client.request("PUT", path_of(i), body_of(i),
                                               {"Content-Type": content_type})
        if status != 201:
            raise BenchError(f"PUT {path_of(i)}: {status} {body[:200]!r}")

    t0 = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for f in concurrent.futures.as_completed([pool.submit(put, i) for i in range(count)]):
            f.result()
    return time.perf_counter() - t0


# --- workloads ----------------------------------------------------------------------------------

class Workload:
    def __init__(self, name, what, method, path, depth=None, body=None, auth=True, count=0,
                 check=None):
        self.name, self.what, self.method, self.path = name, what, method, path
        self.depth, self.body, self.auth, self.count, self.check = depth, body, auth, count, check
        self.body_file = None

    def headers(self):
        h = {}
        if self.depth is not None:
            h["Depth"] = self.depth
        if self.body is not None:
            h["Content-Type"] = "application/xml; charset=utf-8"
        return h

    def one_path(self, rng):
        return self.path.replace("{n}", str(rng.randrange(self.count))) if self.count else self.path


def etag_count(body):
    return len(re.findall(rb"<[A-Za-z0-9]*:?getetag>", body))


def expect(cond, message):
    if not cond:
        raise BenchError(message)


def verify(w, port, auth):
    """One request of the workload, checked, so that the figures measure working answers."""
    status, dav, body = Client(port, auth if w.auth else None).request(
        w.method, w.one_path(random.Random(0)), w.body, w.headers())
    w.check(status, dav, body)


def run_wrk(w, port, auth, args):
    cmd = ["wrk", f"-t{min(args.threads, args.connections)}", f"-c{args.connections}",
           f"-d{args.duration}s", "--timeout", "30s", "--latency", "-s", LUA_SCRIPT]
    if w.auth:
        cmd += ["-H", f"Authorization: {auth}"]
    cmd += [f"http://127.0.0.1:{port}", "--", w.method, w.path, w.depth or "-",
            w.body_file or "-", str(w.count)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.duration + 90)
    if out.returncode != 0:
        raise BenchError(f"wrk failed for {w.name}: {out.stderr.strip()}")
    text = out.stdout
    total = int(re.search(r"(\d+) requests in", text).group(1))
    if total == 0:
        raise BenchError(f"wrk completed no request for {w.name}:\n{text}")
    units = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 6e4}
    pct = {p: float(v) * units[u]
           for p, v, u in re.findall(r"^\s+(50|90|99)%\s+([\d.]+)(us|ms|s|m)\s*$", text, re.M)}
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    return {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1)), "n": total,
            "p50": pct["50"], "p90": pct["90"], "p99": pct["99"],
            "errors": (int(bad.group(1)) if bad else 0) +
                      (sum(int(x) for x in sock.groups()) if sock else 0)}


def run_python(w, port, auth, args):
    latencies, errors = [], []
    lock = threading.Lock()
    per_conn = max(1, args.requests // args.connections)
    deadline = time.monotonic() + args.duration

    def worker(seed):
        c, rng, mine, bad = Client(port, auth if w.auth else None), random.Random(seed), [], 0
        while len(mine) < per_conn and time.monotonic() < deadline:
            t0 = time.perf_counter()
            try:
                status, _, _ = c.request(w.method, w.one_path(rng), w.body, w.headers())
            except (http.client.HTTPException, OSError):
                status = 0
            mine.append((time.perf_counter() - t0) * 1e3)
            bad += not 200 <= status < 400
        with lock:
            latencies.extend(mine)
            errors.append(bad)

    t0 = time.perf_counter()
    threads = [threading.Thread(target=worker, args=(s,)) for s in range(args.connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - t0
    q = statistics.quantiles(latencies, n=100, method="inclusive") if len(latencies) > 1 \
        else latencies * 99
    return {"rps": len(latencies) / elapsed, "n": len(latencies), "p50": q[49], "p90": q[89],
            "p99": q[98], "errors": sum(errors)}


# --- report -------------------------------------------------------------------------------------

def print_table(rows, base):
    print(f"{'workload':<16} {'req/s':>9} {'p50 ms':>8} {'p90 ms':>8} {'p99 ms':>8} "
          f"{'requests':>8} {'errors':>6}  {'cost':>7} {'p50':>7}  request")
    for w, r in rows:
        cost = base["rps"] / r["rps"]
        p50 = r["p50"] / base["p50"] if base["p50"] > 0 else float("nan")
        print(f"{w.name:<16} {r['rps']:>9.1f} {r['p50']:>8.2f} {r['p90']:>8.2f} {r['p99']:>8.2f} "
              f"{r['n']:>8} {r['errors']:>6}  {cost:>6.1f}x {p50:>6.1f}x  {w.what}")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "bench", "velmorin"))
    ap.add_argument("--events", type=int, default=10000)
    ap.add_argument("--contacts", type=int, default=5000)
    ap.add_argument("--duration", type=int, default=10, help="seconds per workload (default 10)")
    ap.add_argument("--connections", type=int, default=8, help="concurrent connections (default 8)")
    ap.add_argument("--threads", type=int, default=4, help="wrk threads (default 4)")
    ap.add_argument("--requests", type=int, default=20000,
                    help="request cap per workload for the Python client (default 20000)")
    ap.add_argument("--fill-workers", type=int, default=8, help="concurrent PUTs (default 8)")
    ap.add_argument("--python-client", action="store_true", help="do not use wrk")
    args = ap.parse_args()
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no velmorin binary at {args.binary}; build it (see README.md) or pass --binary")
    if args.events < 1 or args.contacts < 1 or args.duration < 1 or args.connections < 1:
        sys.exit("--events, --contacts, --duration and --connections must be positive")
    use_wrk = shutil.which("wrk") is not None and not args.python_client

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    tmp = tempfile.mkdtemp(prefix="velmorin-http-bench-")
    os.chmod(tmp, 0o755)  # the cluster's owner (postgres, when run as root) must reach pg/
    cluster = Cluster(tmp)
    servers = []
    try:
        run(args, use_wrk, tmp, cluster, servers)
    except (BenchError, subprocess.SubprocessError, OSError) as e:
        print(f"http_bench: {e}", file=sys.stderr)
        raise SystemExit(1)
    except KeyboardInterrupt:
        print("http_bench: interrupted", file=sys.stderr)
        raise SystemExit(130)
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        for s in servers:
            s.stop()
        cluster.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def run(args, use_wrk, tmp, cluster, servers):
    password_hash = bcrypt_hash(PASSWORD, BCRYPT_COST)
    auth = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    db_url = cluster.start()

    first = Server(args.binary, tmp, "colour")
    servers.append(first)
    first.start(config_text(db_url, password_hash, COLOR))
    port = first.port

    today = datetime.datetime.now(datetime.timezone.utc).date()
    fill_events = fill(port, auth, args.events, event_path, lambda i: event(i, today),
                       "text/calendar; charset=utf-8", args.fill_workers)
    fill_contacts = fill(port, auth, args.contacts, contact_path, contact,
                         "text/vcard; charset=utf-8", args.fill_workers)

    # The fill leaves fresh tables; settle them now rather than under autovacuum mid-measurement.
    subprocess.run(["psql", "-q", "-X", db_url, "-c", "VACUUM ANALYZE"], check=True,
                   capture_output=True, timeout=120)

    rng = random.Random(1)
    cal_hrefs = [event_path(i)
                 for i in rng.sample(range(args.events), min(MULTIGET_HREFS, args.events))]
    ab_hrefs = [contact_path(i)
                for i in rng.sample(range(args.contacts), min(MULTIGET_HREFS, args.contacts))]
    visible = sum(1 for i in range(args.events) if not (i % 19 == 5 and i % 7 != 3))
    feed_counts = {}

    def multistatus(n, colour=None):
        def check(status, _dav, body):
            expect(status == 207 and etag_count(body) >= n,
                   f"expected 207 with {n} entity tags, got {status} with {etag_count(body)}")
            if colour is not None:
                expect((b"calendar-color>" in body) == colour,
                       "calendar-color " + ("missing" if colour else "present without a colour"))
        return check

    def data(n, marker):
        def check(status, _dav, body):
            expect(status == 207 and body.count(marker) == n,
                   f"expected 207 with {n} objects, got {status} with {body.count(marker)}")
        return check

    def ok_status(status, _dav, body):
        expect(status == 200 and b"BEGIN:VEVENT" in body, f"GET: {status}")

    def options(status, dav, _body):
        expect(status == 200 and "calendar-access" in dav and "addressbook" in dav,
               f"OPTIONS: {status}, DAV {dav!r}")

    def feed(key):
        def check(status, _dav, body):
            n = body.count(b"BEGIN:VEVENT")
            expect(status == 200 and n > 0, f"feed {key}: {status} with {n} events")
            feed_counts[key] = n
        return check

    cal = "urn:ietf:params:xml:ns:caldav"
    card = "urn:ietf:params:xml:ns:carddav"
    ev, ct = args.events, args.contacts
    baseline = Workload("options", f"OPTIONS {PRINCIPAL} (baseline)", "OPTIONS", PRINCIPAL,
                        check=options)
    propfind = Workload("cal-propfind", f"PROPFIND Depth 1 getetag, {ev} events, colour",
                        "PROPFIND", CALENDAR, "1", PROPFIND_ETAG, check=multistatus(ev, True))
    query = Workload("cal-query", "REPORT calendar-query getetag (same listing, no rewriter)",
                     "REPORT", CALENDAR, "1", CALENDAR_QUERY_ETAG, check=multistatus(ev))
    workloads = [
        baseline, propfind, query,
        Workload("cal-multiget", f"REPORT calendar-multiget, {len(cal_hrefs)} hrefs", "REPORT",
                 CALENDAR, "1", multiget("calendar-multiget", cal, "calendar-data", cal_hrefs),
                 check=data(len(cal_hrefs), b"BEGIN:VCALENDAR")),
        Workload("cal-get", "GET of a random event", "GET", CALENDAR + "ev-{n}.ics", count=ev,
                 check=ok_status),
        Workload("ab-propfind", f"PROPFIND Depth 1 getetag, {ct} contacts", "PROPFIND",
                 ADDRESS_BOOK, "1", PROPFIND_ETAG, check=multistatus(ct)),
        Workload("ab-multiget", f"REPORT addressbook-multiget, {len(ab_hrefs)} hrefs", "REPORT",
                 ADDRESS_BOOK, "1",
                 multiget("addressbook-multiget", card, "address-data", ab_hrefs),
                 check=data(len(ab_hrefs), b"BEGIN:VCARD")),
        Workload("feed-all", f"GET {FEED_ALL}, public feed, all", "GET", FEED_ALL, auth=False,
                 check=feed("all")),
        Workload("feed-agg-all", f"GET {FEED_MIRROR}, aggregate of work, all", "GET",
                 FEED_MIRROR, auth=False, check=feed("mirror")),
        Workload("feed-future", f"GET {FEED_FUTURE}, aggregate of work, future-only", "GET",
                 FEED_FUTURE, auth=False, check=feed("upcoming")),
    ]
    for i, w in enumerate(workloads):
        if w.body is not None:
            w.body_file = os.path.join(tmp, f"body-{i}.xml")
            with open(w.body_file, "w") as f:
                f.write(w.body)

    measure = run_wrk if use_wrk else run_python
    how = (f"wrk -t{min(args.threads, args.connections)} -c{args.connections} -d{args.duration}s "
           f"with bench/lua/request.lua" if use_wrk else
           f"Python client, {args.connections} connections, {args.duration} s or "
           f"{args.requests} requests per workload")
    print(f"velmorin HTTP benchmark: {args.binary}")
    print(f"data: {ev} events by PUT in {fill_events:.1f} s ({ev / fill_events:.0f}/s), "
          f"{ct} contacts in {fill_contacts:.1f} s ({ct / fill_contacts:.0f}/s), "
          f"{args.fill_workers} concurrent PUTs")
    print(f"passwords: bcrypt cost {BCRYPT_COST}. Every authenticated request runs one bcrypt "
          "comparison at the stored cost;\n  cost 4 keeps these figures about the DAV work "
          "(at the usual cost 10 the hash alone takes tens of ms).")
    print(f"client: {how}; cost = OPTIONS req/s / workload req/s, p50 = p50 / OPTIONS p50\n")
    sys.stdout.flush()

    results = {}
    rows = []
    for w in workloads:
        verify(w, port, auth)
        results[w.name] = measure(w, port, auth, args)
        rows.append((w, results[w.name]))
    print_table(rows, results["options"])
    print(f"\nfeeds: {feed_counts['all']} of {ev} events visible to strangers in work.ics "
          f"({visible} expected; private ones left out), {feed_counts['upcoming']} not yet ended "
          "in upcoming.ics")

    first.stop()
    second = Server(args.binary, tmp, "no-colour")
    servers.append(second)
    second.start(config_text(db_url, password_hash, None))
    propfind_plain = Workload("cal-propfind", f"PROPFIND Depth 1 getetag, {ev} events, NO colour",
                              "PROPFIND", CALENDAR, "1", PROPFIND_ETAG,
                              check=multistatus(ev, False))
    propfind_plain.body_file = propfind.body_file
    second_rows = []
    for w in (baseline, propfind_plain, query):
        verify(w, second.port, auth)
        second_rows.append((w, measure(w, second.port, auth, args)))
    print("\nsecond start, same database, the calendar configured without a colour:")
    print_table(second_rows, second_rows[0][1])
    second.stop()

    colour_run = results["cal-propfind"]["rps"], results["cal-query"]["rps"]
    plain_run = second_rows[1][1]["rps"], second_rows[2][1]["rps"]
    frame_colour = colour_run[1] / colour_run[0]
    frame_plain = plain_run[1] / plain_run[0]
    print(f"""
rewriter share (PROPFIND Depth 1 on the calendar, {ev + 1} response blocks):
  PROPFIND time / calendar-query time, same start: {frame_colour:.2f} with colour, \
{frame_plain:.2f} without
    so the frame takes up to {1 - 1 / frame_colour:.0%} and {1 - 1 / frame_plain:.0%} \
of the PROPFIND's time
  with colour / without colour, each over its own calendar-query: {frame_colour / frame_plain:.2f}
  OPTIONS of the two starts: {results['options']['rps']:.0f} and {second_rows[0][1]['rps']:.0f} \
req/s (the noise between starts)
Every PROPFIND under /calendars/ runs the rewriting frame (the whole answer buffered, every
response block matched, its href looked up), colour or not. A colour changes only the
calendar's own block (1 of {ev + 1}), and the lookup asks the database for collection paths
only, so with/without colour should come out at 1.00: what departs from it is noise between
the two starts, and that comparison cannot show what the rewriter costs. The in-run peer can:
the calendar-query REPORT answers the same object blocks from the same listing, written by
the same code, without any rewriting, so PROPFIND/REPORT - 1 bounds the frame's share from
above (it also holds the PROPFIND's collection lookup and the collection's own block).""")


if __name__ == "__main__":
    main()
