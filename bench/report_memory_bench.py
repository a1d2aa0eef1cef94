#!/usr/bin/python3
"""Peak memory and time of the reports that answer many objects, against the Depth 1 listing.

Stores --events events (as bench/http_bench.py does) in one calendar. Then, for each binary given
(--binary, and --peer for an earlier build run on the same data in the same command), measures
from outside, each on a server of its own warmed by one run (VmHWM of the server process):
  * --clients clients at once, each a calendar-query of every object with calendar-data and then a
    calendar-multiget of --hrefs hrefs with calendar-data;
  * the same clients, each an initial (token-less) sync-collection of getetag;
  * the same clients, each a Depth 1 PROPFIND of getetag (the listing the others are held to);
  * alone, the median time of --rounds initial sync-collections and Depth 1 PROPFINDs,
    alternating, after one of each.
Prints each figure and the ratios of the sync to the listing and of the binary to its peer.
Starts its own PostgreSQL cluster (scripts/pg.sh) and servers on free 127.0.0.1 ports and stops
them by PID at the end.

    bench/report_memory_bench.py [--events 10000] [--clients 16] [--hrefs 1000] [--rounds 15]
                                 [--binary build/bench/velmorin] [--peer /path/to/older/velmorin]
"""
import argparse
import base64
import concurrent.futures
import datetime
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_bench as hb  # noqa: E402

CALENDAR = f"/{hb.USER}/calendars/work/"
XML = {"Content-Type": "application/xml; charset=utf-8"}
PROPFIND = '<d:propfind xmlns:d="DAV:"><d:prop><d:getetag/></d:prop></d:propfind>'
SYNC = ('<d:sync-collection xmlns:d="DAV:"><d:sync-token/><d:sync-level>1</d:sync-level>'
        "<d:prop><d:getetag/></d:prop></d:sync-collection>")
QUERY = ('<C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
         "<D:prop><D:getetag/><C:calendar-data/></D:prop><C:filter>"
         '<C:comp-filter name="VCALENDAR"><C:comp-filter name="VEVENT"/></C:comp-filter>'
         "</C:filter></C:calendar-query>")


def proc_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise hb.BenchError(f"no {field} in /proc/{pid}/status")


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def multiget_body(count):
    items = "".join(f"<D:href>{hb.event_path(i)}</D:href>" for i in range(count))
    return ('<C:calendar-multiget xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
            f"<D:prop><D:getetag/><C:calendar-data/></D:prop>{items}</C:calendar-multiget>")


def request(client, method, body, headers, want):
    """The answer's bytes and how many responses it holds."""
    status, _, data = client.request(method, CALENDAR, body.encode(), headers)
    if status != 207:
        raise hb.BenchError(f"{method} {CALENDAR}: {status} {data[:200]!r}")
    count = data.count(b"<D:response>")
    if count < want:
        raise hb.BenchError(f"{method} answered {count} responses, wanted {want}")
    return len(data), count


def peak_mb(server, clients, steps):
    """Peak RSS (MB) of the server while `clients` clients each run `steps` at once."""
    pid = server.proc.pid
    reset_peak(pid)
    with concurrent.futures.ThreadPoolExecutor(max_workers=clients) as pool:
        futures = []
        for _ in range(clients):
            def run():
                client = hb.Client(server.port, server.auth)
                for step in steps:
                    step(client)
            futures.append(pool.submit(run))
        for f in futures:
            f.result()
    return proc_kb(pid, "VmHWM") / 1024


def steps_of(args):
    n, hrefs = args.events, multiget_body(args.hrefs)
    return {
        "query": lambda c: request(c, "REPORT", QUERY, XML, n),
        "multiget": lambda c: request(c, "REPORT", hrefs, XML, args.hrefs),
        "sync": lambda c: request(c, "REPORT", SYNC, XML, n),
        "listing": lambda c: request(c, "PROPFIND", PROPFIND, {"Depth": "1", **XML}, n + 1),
    }


def started(binary, name, tmp, db_url):
    server = hb.Server(binary, tmp, name)
    server.auth = "Basic " + base64.b64encode(f"{hb.USER}:{hb.PASSWORD}".encode()).decode()
    server.start(hb.config_text(db_url, hb.bcrypt_hash(hb.PASSWORD, hb.BCRYPT_COST), None))
    return server


def measure(binary, name, tmp, db_url, args):
    """Each peak is taken on a server of its own (memory a burst took is not all given back at
    once), warmed by one run of what it measures."""
    steps = steps_of(args)
    out = {}
    for key, names in (("query+multiget", ("query", "multiget")), ("sync", ("sync",)),
                       ("listing", ("listing",))):
        server = started(binary, f"{name}-{key}", tmp, db_url)
        try:
            client = hb.Client(server.port, server.auth)
            for n in names:
                steps[n](client)
            out.setdefault("rss", proc_kb(server.proc.pid, "VmRSS") / 1024)
            out[key] = peak_mb(server, args.clients, [steps[n] for n in names])
        finally:
            server.stop()
    server = started(binary, f"{name}-times", tmp, db_url)
    try:
        client = hb.Client(server.port, server.auth)
        times = {"sync": [], "listing": []}
        for _ in range(args.rounds + 1):
            for key in times:
                t0 = time.perf_counter()
                steps[key](client)
                times[key].append(time.perf_counter() - t0)
        out["sync ms"] = statistics.median(times["sync"][1:]) * 1000
        out["listing ms"] = statistics.median(times["listing"][1:]) * 1000
        return out
    finally:
        server.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--events", type=int, default=10000)
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--hrefs", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--binary", default=os.path.join(hb.ROOT, "build", "bench", "velmorin"))
    ap.add_argument("--peer", help="an earlier build to measure on the same data")
    args = ap.parse_args()
    binaries = [("velmorin", args.binary)] + ([("peer", args.peer)] if args.peer else [])
    for _, path in binaries:
        if not os.access(path, os.X_OK):
            sys.exit(f"no velmorin binary at {path}; build it (see README.md) or pass --binary")
    tmp = tempfile.mkdtemp(prefix="velmorin-report-memory-")
    os.chmod(tmp, 0o755)
    cluster = hb.Cluster(tmp)
    try:
        db_url = cluster.start()
        loader = hb.Server(args.binary, tmp, "fill")
        try:
            loader.start(hb.config_text(db_url, hb.bcrypt_hash(hb.PASSWORD, hb.BCRYPT_COST), None))
            auth = "Basic " + base64.b64encode(f"{hb.USER}:{hb.PASSWORD}".encode()).decode()
            today = datetime.datetime.now(datetime.timezone.utc).date()
            hb.fill(loader.port, auth, args.events, hb.event_path, lambda i: hb.event(i, today),
                    "text/calendar; charset=utf-8", 8)
        finally:
            loader.stop()
        results = {name: measure(path, name, tmp, db_url, args) for name, path in binaries}
        print(f"{args.events} events; {args.clients} clients at once; multiget of {args.hrefs} "
              f"hrefs; times are medians of {args.rounds} rounds by one client")
        names = [name for name, _ in binaries]
        print(f"{'figure':<44}" + "".join(f"{n:>12}" for n in names) +
              ("   velmorin/peer" if args.peer else ""))
        rows = [("RSS after warming, MB", "rss"),
                ("peak RSS, query+multiget with data, MB", "query+multiget"),
                ("peak RSS, initial sync-collection, MB", "sync"),
                ("peak RSS, Depth 1 PROPFIND, MB", "listing"),
                ("initial sync-collection, ms", "sync ms"),
                ("Depth 1 PROPFIND, ms", "listing ms")]
        for label, key in rows:
            line = f"{label:<44}" + "".join(f"{results[n][key]:>12.1f}" for n in names)
            if args.peer:
                line += f"   {results['velmorin'][key] / results['peer'][key]:>14.2f}"
            print(line)
        for n in names:
            r = results[n]
            print(f"{n}: sync/listing time {r['sync ms'] / r['listing ms']:.2f}, "
                  f"peak {r['sync'] / r['listing']:.2f}")
    except hb.BenchError as e:
        sys.exit(f"benchmark failed: {e}")
    finally:
        cluster.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
