#!/usr/bin/python3
"""Incremental sync against a full listing, measured in one run.

Stores --events events (as bench/http_bench.py does) in one calendar, then changes one of them and
measures, alternating, a Depth 1 PROPFIND of getetag (what a client without sync re-lists on every
poll) and a sync-collection with the token from before the change (what a syncing client asks).
Prints the median time and the bytes of each and their ratio. Starts its own PostgreSQL cluster
(scripts/pg.sh) and server on free 127.0.0.1 ports and stops both by PID at the end.

    bench/sync_bench.py [--events 10000] [--rounds 20] [--binary build/bench/velmorin]
"""
import argparse
import base64
import datetime
import os
import shutil
import statistics
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_bench as hb  # noqa: E402

PROPFIND = ('<d:propfind xmlns:d="DAV:"><d:prop><d:getetag/></d:prop></d:propfind>')
CALENDAR = f"/{hb.USER}/calendars/work/"


def sync_body(token):
    return (f'<d:sync-collection xmlns:d="DAV:"><d:sync-token>{token}</d:sync-token>'
            "<d:sync-level>1</d:sync-level><d:prop><d:getetag/></d:prop></d:sync-collection>")


def timed(client, method, path, body, headers):
    t0 = time.perf_counter()
    status, _, data = client.request(method, path, body.encode(), headers)
    elapsed = time.perf_counter() - t0
    if status != 207:
        raise hb.BenchError(f"{method} {path}: {status} {data[:200]!r}")
    return elapsed, data


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--events", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--binary", default=os.path.join(hb.ROOT, "build", "bench", "velmorin"))
    args = ap.parse_args()
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no velmorin binary at {args.binary}; build it (see README.md) or pass --binary")
    tmp = tempfile.mkdtemp(prefix="velmorin-sync-bench-")
    os.chmod(tmp, 0o755)
    cluster = hb.Cluster(tmp)
    server = hb.Server(args.binary, tmp, "sync")
    try:
        db_url = cluster.start()
        server.start(hb.config_text(db_url, hb.bcrypt_hash(hb.PASSWORD, hb.BCRYPT_COST), None))
        auth = "Basic " + base64.b64encode(f"{hb.USER}:{hb.PASSWORD}".encode()).decode()
        today = datetime.datetime.now(datetime.timezone.utc).date()
        hb.fill(server.port, auth, args.events, hb.event_path, lambda i: hb.event(i, today),
                "text/calendar; charset=utf-8", 8)
        client = hb.Client(server.port, auth)
        xml = {"Content-Type": "application/xml; charset=utf-8"}
        _, first = timed(client, "REPORT", CALENDAR, sync_body(""), xml)
        token = ET.fromstring(first).find("{DAV:}sync-token").text
        status, _, _ = client.request("PUT", hb.event_path(0), hb.event(0, today).replace(
            "SUMMARY:", "SUMMARY:changed ").encode(), {"Content-Type": "text/calendar"})
        if status not in (201, 204):
            raise hb.BenchError(f"PUT: {status}")
        full, inc = [], []
        for _ in range(args.rounds):
            t, full_body = timed(client, "PROPFIND", CALENDAR, PROPFIND, {"Depth": "1", **xml})
            full.append(t)
            t, inc_body = timed(client, "REPORT", CALENDAR, sync_body(token), xml)
            inc.append(t)
        changed = inc_body.count(b"<D:response>")
        print(f"{args.events} events, {args.rounds} rounds each, alternating")
        print(f"{'request':<40} {'median ms':>10} {'bytes':>10}")
        print(f"{'PROPFIND Depth 1 getetag':<40} {statistics.median(full) * 1000:>10.1f} "
              f"{len(full_body):>10}")
        print(f"{'sync-collection after 1 change':<40} {statistics.median(inc) * 1000:>10.1f} "
              f"{len(inc_body):>10}  ({changed} response)")
        print(f"ratio full/incremental: time {statistics.median(full) / statistics.median(inc):.1f}x,"
              f" bytes {len(full_body) / len(inc_body):.1f}x")
    except (hb.BenchError, OSError) as e:
        print(f"sync_bench: {e}", file=sys.stderr)
        raise SystemExit(1)
    finally:
        server.stop()
        cluster.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
