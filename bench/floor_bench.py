#!/usr/bin/python3
"""Three calendar answers of the server against the database's floor, with memory, at sizes.

For each size in --sizes (ascending, on one cluster and one server: each size adds events to the
calendar of the one before), stores the events of bench/http_bench.py by concurrent PUTs, runs
VACUUM ANALYZE, then measures over --rounds rounds, in a shuffled order each round:

  the server: a Depth 1 PROPFIND of getetag on the calendar, a calendar-multiget of 500 hrefs
  with calendar-data and the public feed of the calendar (published as `all`);
  the floor: the one statement each of them needs at the least, run by pg_floor (built with
  -DVELMORIN_BENCH=ON) on one connection to the same database and timed in its own process,
  every row fetched through libpq.

Prints the medians and the ratio server/floor of each workload. Then, for each workload, runs
--clients concurrent clients for --burst seconds (or --burst-requests requests) and reads the
server's VmRSS before (idle), its VmHWM after the burst (the peak is reset before each burst
through /proc/<pid>/clear_refs) and its VmRSS again --settle seconds later. Ends with the
times of the three workloads at every size. Starts its own PostgreSQL cluster (scripts/pg.sh)
and server on free 127.0.0.1 ports and stops both by PID at the end.

    bench/floor_bench.py [--sizes 1000,10000,50000] [--rounds 10] [--binary build/bench/velmorin]
                         [--floor PATH]
"""
import argparse
import base64
import datetime
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_bench as hb  # noqa: E402

WORKLOADS = ("depth1", "multiget", "feed")
TITLES = {"depth1": "PROPFIND Depth 1 getetag", "multiget": "calendar-multiget, 500 hrefs",
          "feed": "public feed, all"}
SHORT = {"depth1": "Depth 1", "multiget": "multiget", "feed": "feed"}
FLOOR_SQL = {"depth1": "SELECT path, etag ... WHERE calendar_id = $1",
             "multiget": "SELECT path, data, etag ... AND path = ANY($2)",
             "feed": "SELECT data ... WHERE calendar_id = $1"}


def find_floor(binary, given):
    if given:
        candidates = [given]
    else:
        here = os.path.dirname(os.path.abspath(binary))
        candidates = [os.path.join(here, "pg_floor"), os.path.join(here, "bench", "pg_floor")]
    for c in candidates:
        if os.access(c, os.X_OK):
            return c
    sys.exit(f"no pg_floor at {' or '.join(candidates)}; build it with -DVELMORIN_BENCH=ON "
             "(see README.md) or pass --floor")


def psql(db_url, sql):
    out = subprocess.run(["psql", "-q", "-X", "-A", "-t", "-F", "\t", db_url, "-c", sql],
                         capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise hb.BenchError(f"psql {sql!r}: {out.stderr.strip()}")
    return out.stdout.strip()


def proc_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise hb.BenchError(f"no {field} in /proc/{pid}/status")


def reset_peak(pid):
    """Sets VmHWM back to the current VmRSS; False where the kernel does not allow it."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class Floor:
    """pg_floor as a child process answering one statement a line."""

    def __init__(self, path, db_url, calendar, paths_file):
        self.proc = subprocess.Popen([path, db_url, calendar, paths_file], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def run(self, name):
        self.proc.stdin.write(name + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline().split()
        if len(line) != 4 or line[0] != name:
            raise hb.BenchError(f"pg_floor failed on {name} (exit {self.proc.poll()})")
        return int(line[1]) / 1e6, int(line[2]), int(line[3])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)


def mb(kb):
    return f"{kb / 1024:.1f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="1000,10000,50000",
                    help="events per calendar, comma-separated (default 1000,10000,50000)")
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--binary", default=os.path.join(hb.ROOT, "build", "bench", "velmorin"))
    ap.add_argument("--floor", help="pg_floor (default: next to --binary or in its bench/)")
    ap.add_argument("--clients", type=int, default=16, help="concurrent clients per burst")
    ap.add_argument("--burst", type=int, default=4, help="seconds per burst (default 4)")
    ap.add_argument("--burst-requests", type=int, default=2000,
                    help="request cap per burst (default 2000)")
    ap.add_argument("--settle", type=int, default=5, help="seconds before the last VmRSS")
    ap.add_argument("--fill-workers", type=int, default=8, help="concurrent PUTs (default 8)")
    args = ap.parse_args()
    try:
        sizes = sorted({int(s) for s in args.sizes.split(",") if s.strip()})
    except ValueError:
        sys.exit("--sizes takes comma-separated numbers of events")
    if not sizes or sizes[0] < 1 or args.rounds < 1 or args.clients < 1 or args.burst < 1:
        sys.exit("--sizes, --rounds, --clients and --burst must be positive")
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no velmorin binary at {args.binary}; build it (see README.md) or pass --binary")
    floor_bin = find_floor(args.binary, args.floor)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, hb.on_signal)
    tmp = tempfile.mkdtemp(prefix="velmorin-floor-bench-")
    os.chmod(tmp, 0o755)
    cluster = hb.Cluster(tmp)
    server = hb.Server(args.binary, tmp, "floor")
    floors = []
    try:
        run(args, sizes, floor_bin, tmp, cluster, server, floors)
    except (hb.BenchError, subprocess.SubprocessError, OSError) as e:
        print(f"floor_bench: {e}", file=sys.stderr)
        raise SystemExit(1)
    except KeyboardInterrupt:
        print("floor_bench: interrupted", file=sys.stderr)
        raise SystemExit(130)
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        for f in floors:
            f.stop()
        server.stop()
        cluster.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def run(args, sizes, floor_bin, tmp, cluster, server, floors):
    auth = "Basic " + base64.b64encode(f"{hb.USER}:{hb.PASSWORD}".encode()).decode()
    db_url = cluster.start()
    server.start(hb.config_text(db_url, hb.bcrypt_hash(hb.PASSWORD, hb.BCRYPT_COST), None))
    pid = server.proc.pid
    started_kb = proc_kb(pid, "VmRSS")
    today = datetime.datetime.now(datetime.timezone.utc).date()
    print(f"velmorin against the PostgreSQL floor: {args.binary}, floor {floor_bin}")
    print(f"{args.rounds} rounds per size, shuffled each round; server VmRSS at start "
          f"{mb(started_kb)} MB; bursts of {args.clients} clients, {args.burst} s or "
          f"{args.burst_requests} requests")
    print("floor statements (pg_floor, one connection, every row fetched):")
    for name in WORKLOADS:
        print(f"  {TITLES[name]:<30} {FLOOR_SQL[name]}")
    print()
    sys.stdout.flush()

    stored = 0
    calendar_path = prefix = None
    summary = {}
    for size in sizes:
        took = hb.fill(server.port, auth, size - stored, lambda i: hb.event_path(stored + i),
                       lambda i: hb.event(stored + i, today), "text/calendar; charset=utf-8",
                       args.fill_workers)
        added, stored = size - stored, size
        psql(db_url, "VACUUM ANALYZE")
        if calendar_path is None:
            found = psql(db_url, "SELECT c.path, o.path FROM calendar_objects o JOIN calendars c "
                                 "ON c.id = o.calendar_id WHERE o.path LIKE '%ev-0.ics'")
            if found.count("\t") != 1:
                raise hb.BenchError(f"cannot find the stored event ev-0.ics: {found!r}")
            calendar_path, object_path = found.split("\t")
            prefix = object_path[:-len("ev-0.ics")]

        rng = random.Random(size)
        picked = rng.sample(range(size), min(hb.MULTIGET_HREFS, size))
        hrefs = [hb.event_path(i) for i in picked]
        paths_file = os.path.join(tmp, f"paths-{size}.txt")
        with open(paths_file, "w") as f:
            f.write("".join(f"{prefix}ev-{i}.ics\n" for i in picked))
        floor = Floor(floor_bin, db_url, calendar_path, paths_file)
        floors.append(floor)

        cal = "urn:ietf:params:xml:ns:caldav"
        xml = "application/xml; charset=utf-8"
        requests = {
            "depth1": ("PROPFIND", hb.CALENDAR, hb.PROPFIND_ETAG, {"Depth": "1"}, True),
            "multiget": ("REPORT", hb.CALENDAR,
                         hb.multiget("calendar-multiget", cal, "calendar-data", hrefs),
                         {"Depth": "1"}, True),
            "feed": ("GET", hb.FEED_ALL, None, {}, False),
        }
        clients = {True: hb.Client(server.port, auth), False: hb.Client(server.port, None)}
        expected_rows = {"depth1": size, "multiget": len(hrefs), "feed": size}

        def ask(name):
            method, path, body, headers, authed = requests[name]
            h = dict(headers, **({"Content-Type": xml} if body else {}))
            t0 = time.perf_counter()
            status, _, data = clients[authed].request(method, path, body, h)
            elapsed = time.perf_counter() - t0
            return elapsed, status, data

        def check(name, status, data):
            if name == "depth1":
                ok = status == 207 and hb.etag_count(data) >= size
            elif name == "multiget":
                ok = status == 207 and data.count(b"BEGIN:VCALENDAR") == len(hrefs)
            else:
                ok = status == 200 and data.count(b"BEGIN:VEVENT") > 0
            if not ok:
                raise hb.BenchError(f"{name} at {size} events: status {status}, "
                                    f"{len(data)} bytes {data[:200]!r}")

        answer = {}
        floor_rows = {}
        for name in WORKLOADS:
            _, status, data = ask(name)
            check(name, status, data)
            answer[name] = (len(data), data.count(b"BEGIN:VEVENT"))
            _, rows, nbytes = floor.run(name)
            if rows != expected_rows[name]:
                raise hb.BenchError(f"floor {name}: {rows} rows, {expected_rows[name]} expected")
            floor_rows[name] = (rows, nbytes)

        idle_kb = proc_kb(pid, "VmRSS")
        times = {(side, name): [] for side in ("server", "floor") for name in WORKLOADS}
        order = list(times)
        for _ in range(args.rounds):
            rng.shuffle(order)
            for side, name in order:
                if side == "server":
                    elapsed, status, data = ask(name)
                    check(name, status, data)
                else:
                    elapsed = floor.run(name)[0]
                times[(side, name)].append(elapsed)
        floor.stop()
        med = {k: statistics.median(v) * 1e3 for k, v in times.items()}

        memory = {}
        for name in WORKLOADS:
            method, path, body, headers, authed = requests[name]
            w = hb.Workload(name, TITLES[name], method, path, headers.get("Depth"), body,
                            auth=authed)
            reset = reset_peak(pid)
            burst = hb.run_python(w, server.port, auth, types.SimpleNamespace(
                connections=args.clients, duration=args.burst, requests=args.burst_requests))
            peak = proc_kb(pid, "VmHWM")
            time.sleep(args.settle)
            memory[name] = (burst, peak, proc_kb(pid, "VmRSS"), reset)
            if burst["errors"]:
                raise hb.BenchError(f"burst of {name}: {burst['errors']} failed requests")

        summary[size] = med
        print(f"== {size} events ({added} added by PUT in {took:.1f} s, {added / took:.0f}/s), "
              f"{len(hrefs)} hrefs in the multiget, feed of {answer['feed'][1]} events")
        print(f"{'workload':<30} {'server ms':>10} {'floor ms':>9} {'ratio':>7} "
              f"{'bytes':>10} {'floor rows':>10} {'floor bytes':>11}")
        for name in WORKLOADS:
            ratio = med[("server", name)] / med[("floor", name)]
            print(f"{TITLES[name]:<30} {med[('server', name)]:>10.2f} {med[('floor', name)]:>9.2f} "
                  f"{ratio:>6.1f}x {answer[name][0]:>10} {floor_rows[name][0]:>10} "
                  f"{floor_rows[name][1]:>11}")
        print(f"memory (MB): VmRSS idle before the workloads {mb(idle_kb)}")
        print(f"{'burst':<30} {'req/s':>10} {'requests':>9} {'p50 ms':>8} {'VmHWM':>8} "
              f"{'VmRSS +' + str(args.settle) + ' s':>12}")
        for name in WORKLOADS:
            burst, peak, after, reset = memory[name]
            print(f"{TITLES[name]:<30} {burst['rps']:>10.1f} {burst['n']:>9} "
                  f"{burst['p50']:>8.1f} {mb(peak):>8}{'' if reset else '*'} {mb(after):>11}")
        if not all(m[3] for m in memory.values()):
            print("* the peak could not be reset: VmHWM is the peak since the server started")
        print()
        sys.stdout.flush()

    print("server (floor) median ms by size")
    head = "".join(f"{s:>22}" for s in sizes)
    print(f"{'workload':<30}{head}")
    for name in WORKLOADS:
        cells = "".join(f"{summary[s][('server', name)]:>12.2f} ({summary[s][('floor', name)]:>6.2f})"
                        for s in sizes)
        print(f"{TITLES[name]:<30}{cells}")
    for name in ("depth1", "feed"):
        cells = "".join(
            f"{summary[s][('server', name)] * 1000 / s:>12.2f} "
            f"({summary[s][('floor', name)] * 1000 / s:>6.2f})" for s in sizes)
        print(f"{SHORT[name] + ', per 1,000 events':<30}{cells}")
    for name in WORKLOADS:
        cells = "".join(f"{summary[s][('server', name)] / summary[s][('floor', name)]:>21.1f}x"
                        for s in sizes)
        print(f"{SHORT[name] + ', server/floor':<30}{cells}")

if __name__ == "__main__":
    main()
