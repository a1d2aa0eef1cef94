#!/usr/bin/python3
"""A calendar-query for one month against today's full answers, measured in one run.

Stores --events events in one calendar by concurrent PUTs: every 10th recurs (weekly 20 times,
every 3rd day until a date, monthly without end, and one object with an EXDATE and an overriding
RECURRENCE-ID instance), the rest are single events over about three years around today in
Europe/Berlin time (with its VTIMEZONE), some of them all-day. Then measures, each round in a
shuffled order, a calendar-query for next month with calendar-data, the same query without a
time-range (every object), the month query with getetag only, a Depth 1 PROPFIND of getetag and a
calendar-multiget of 500 hrefs asking for getetag only. Prints the median time, the bytes and the
responses of each, and the ratios of the month query to the full one. Starts its own PostgreSQL
cluster (scripts/pg.sh) and server on free 127.0.0.1 ports and stops both by PID at the end.

    bench/query_bench.py [--events 10000] [--rounds 15] [--binary build/bench/velmorin]
"""
import argparse
import base64
import datetime
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zoneinfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_bench as hb  # noqa: E402

CALENDAR = f"/{hb.USER}/calendars/work/"
TZID = "Europe/Berlin"
BERLIN = zoneinfo.ZoneInfo(TZID)
UTC = datetime.timezone.utc
SPREAD_DAYS = 1096  # about three years, half behind and half ahead of today
MULTIGET_HREFS = 500

VTIMEZONE = ("BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
             "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\n"
             "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
             "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\n"
             "DTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
             "END:STANDARD\r\n"
             "END:VTIMEZONE\r\n")


# --- data ---------------------------------------------------------------------------------------

def first_of_month(day, months_ahead):
    m = day.month - 1 + months_ahead
    return datetime.date(day.year + m // 12, m % 12 + 1, 1)


def local(text):
    """A DATE-TIME in Berlin time, as an aware datetime."""
    return datetime.datetime.strptime(text, "%Y%m%dT%H%M%S").replace(tzinfo=BERLIN)


def fmt(dt):
    return f"{dt:%Y%m%dT%H%M%S}"


class Event:
    """One stored object: its iCalendar text and the instances ((start, end) in UTC) that a
    time-range is judged on, computed here so that the month's answer can be checked."""

    def __init__(self, i, today, month):
        self.i = i
        self.instances = []
        body = self.special(i, month) if i == 0 else \
            self.recurring(i, today) if i % 10 == 0 else self.single(i, today)
        self.text = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//velmorin bench//EN\r\n"
                     + body + "END:VCALENDAR\r\n")

    @staticmethod
    def vevent(uid, lines, summary):
        return (f"BEGIN:VEVENT\r\nUID:{uid}\r\nDTSTAMP:20240101T000000Z\r\n{lines}"
                f"SUMMARY:{summary}\r\nEND:VEVENT\r\n")

    def add(self, start, end):
        self.instances.append((start.astimezone(UTC), end.astimezone(UTC)))

    def single(self, i, today):
        day = today + datetime.timedelta(days=(i * 7919) % SPREAD_DAYS - SPREAD_DAYS // 2)
        if i % 10 == 5:  # all-day, one or three days; dates count as UTC
            end = day + datetime.timedelta(days=1 if i % 20 == 5 else 3)
            self.add(datetime.datetime.combine(day, datetime.time(), UTC),
                     datetime.datetime.combine(end, datetime.time(), UTC))
            return self.vevent(f"q-{i}@example.org", f"DTSTART;VALUE=DATE:{day:%Y%m%d}\r\n"
                               f"DTEND;VALUE=DATE:{end:%Y%m%d}\r\n", f"Day off {i}")
        start = datetime.datetime.combine(day, datetime.time(7 + i % 12, 15 * (i % 4)), BERLIN)
        if i % 10 == 3:
            end = start + datetime.timedelta(minutes=90)
            when = f"DTSTART;TZID={TZID}:{fmt(start)}\r\nDURATION:PT1H30M\r\n"
        else:
            end = start + datetime.timedelta(minutes=45)
            when = f"DTSTART;TZID={TZID}:{fmt(start)}\r\nDTEND;TZID={TZID}:{fmt(end)}\r\n"
        self.add(start, end)
        return VTIMEZONE + self.vevent(f"q-{i}@example.org", when,
                                       f"Meeting {i} about topic {i % 97}")

    def recurring(self, i, today):
        day = today + datetime.timedelta(days=(i * 7919) % SPREAD_DAYS - SPREAD_DAYS // 2)
        kind = (i // 10) % 5
        if kind == 4:
            day = day.replace(day=min(day.day, 28))  # every month has the day
        start = datetime.datetime.combine(day, datetime.time(9 + i % 8, 30), BERLIN)
        length = datetime.timedelta(hours=1)
        when = (f"DTSTART;TZID={TZID}:{fmt(start)}\r\n"
                f"DTEND;TZID={TZID}:{fmt(start + length)}\r\n")
        # Instances keep their wall-clock time in Berlin across daylight saving changes.
        if kind in (0, 1):
            when += "RRULE:FREQ=WEEKLY;COUNT=20\r\n"
            for n in range(20):
                s = start + datetime.timedelta(days=7 * n)
                self.add(s, s + length)
        elif kind in (2, 3):
            until = (start + datetime.timedelta(days=120)).astimezone(UTC)
            when += f"RRULE:FREQ=DAILY;INTERVAL=3;UNTIL={until:%Y%m%dT%H%M%SZ}\r\n"
            s = start
            while s.astimezone(UTC) <= until:
                self.add(s, s + length)
                s += datetime.timedelta(days=3)
        else:
            when += "RRULE:FREQ=MONTHLY\r\n"
            self.unbounded = (start, length)
        return VTIMEZONE + self.vevent(f"q-{i}@example.org", when, f"Series {i}")

    def special(self, i, month):
        """Weekly from two weeks before the month, one instance left out by EXDATE and one moved
        by an override in the same object, both inside the month."""
        start = datetime.datetime.combine(month - datetime.timedelta(days=14),
                                          datetime.time(10), BERLIN)
        length = datetime.timedelta(hours=1)
        week = datetime.timedelta(days=7)
        excluded, moved = start + 3 * week, start + 4 * week
        moved_to = moved + datetime.timedelta(days=1, hours=5)
        for n in range(20):
            s = start + n * week
            if s == excluded:
                continue
            if s == moved:
                s = moved_to
            self.add(s, s + length)
        uid = f"q-{i}@example.org"
        master = self.vevent(uid, f"DTSTART;TZID={TZID}:{fmt(start)}\r\n"
                                  f"DTEND;TZID={TZID}:{fmt(start + length)}\r\n"
                                  "RRULE:FREQ=WEEKLY;COUNT=20\r\n"
                                  f"EXDATE;TZID={TZID}:{fmt(excluded)}\r\n", "Weekly review")
        override = self.vevent(uid, f"RECURRENCE-ID;TZID={TZID}:{fmt(moved)}\r\n"
                                    f"DTSTART;TZID={TZID}:{fmt(moved_to)}\r\n"
                                    f"DTEND;TZID={TZID}:{fmt(moved_to + length)}\r\n",
                               "Weekly review (moved)")
        return VTIMEZONE + master + override

    def overlaps(self, lo, hi):
        """RFC 4791 9.9: some instance starts before hi and ends after lo."""
        if hasattr(self, "unbounded"):
            start, length = self.unbounded
            n = 0
            while True:
                m = start.month - 1 + n
                s = start.replace(year=start.year + m // 12, month=m % 12 + 1)
                if s.astimezone(UTC) >= hi:
                    return False
                if (s + length).astimezone(UTC) > lo:
                    return True
                n += 1
        return any(s < hi and e > lo for s, e in self.instances)


def event_path(i):
    return f"{CALENDAR}q-{i}.ics"


# --- requests -----------------------------------------------------------------------------------

def query_body(props, time_range):
    rng = f'<C:time-range start="{time_range[0]}" end="{time_range[1]}"/>' if time_range else ""
    return ('<?xml version="1.0" encoding="utf-8"?>\n'
            '<C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
            f"<D:prop>{props}</D:prop><C:filter><C:comp-filter name=\"VCALENDAR\">"
            f'<C:comp-filter name="VEVENT">{rng}</C:comp-filter></C:comp-filter></C:filter>'
            "</C:calendar-query>\n")


def multiget_body(hrefs):
    items = "".join(f"<D:href>{h}</D:href>" for h in hrefs)
    return ('<?xml version="1.0" encoding="utf-8"?>\n'
            '<C:calendar-multiget xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
            f"<D:prop><D:getetag/></D:prop>{items}</C:calendar-multiget>\n")


RESPONSE = re.compile(rb"<(?:[A-Za-z][\w.-]*:)?response[\s>]")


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
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--binary", default=os.path.join(hb.ROOT, "build", "bench", "velmorin"))
    args = ap.parse_args()
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no velmorin binary at {args.binary}; build it (see README.md) or pass --binary")
    if args.events < 10 or args.rounds < 1:
        sys.exit("--events must be at least 10 and --rounds positive")
    tmp = tempfile.mkdtemp(prefix="velmorin-query-bench-")
    os.chmod(tmp, 0o755)
    cluster = hb.Cluster(tmp)
    server = hb.Server(args.binary, tmp, "query")
    try:
        db_url = cluster.start()
        server.start(hb.config_text(db_url, hb.bcrypt_hash(hb.PASSWORD, hb.BCRYPT_COST), None))
        auth = "Basic " + base64.b64encode(f"{hb.USER}:{hb.PASSWORD}".encode()).decode()
        today = datetime.datetime.now(UTC).date()
        month = first_of_month(today, 1)
        month_end = first_of_month(today, 2)
        events = [Event(i, today, month) for i in range(args.events)]
        fill_s = hb.fill(server.port, auth, args.events, event_path, lambda i: events[i].text,
                         "text/calendar; charset=utf-8", 8)
        # Settle the fresh tables now rather than under autovacuum mid-measurement.
        subprocess.run(["psql", "-q", "-X", db_url, "-c", "VACUUM ANALYZE"], check=True,
                       capture_output=True, timeout=120)

        lo = datetime.datetime.combine(month, datetime.time(), UTC)
        hi = datetime.datetime.combine(month_end, datetime.time(), UTC)
        expected_month = sum(1 for e in events if e.overlaps(lo, hi))
        time_range = (f"{month:%Y%m%d}T000000Z", f"{month_end:%Y%m%d}T000000Z")
        hrefs = [event_path(i) for i in random.Random(1).sample(
            range(args.events), min(MULTIGET_HREFS, args.events))]
        data_props = "<D:getetag/><C:calendar-data/>"
        xml = {"Content-Type": "application/xml; charset=utf-8"}
        depth1 = {"Depth": "1", **xml}
        workloads = [  # label, method, body, headers
            ("(a) query month, data", "REPORT", query_body(data_props, time_range), depth1),
            ("(b) query all, data", "REPORT", query_body(data_props, None), depth1),
            ("(c) query month, etag", "REPORT", query_body("<D:getetag/>", time_range), depth1),
            ("(d) PROPFIND Depth 1 getetag", "PROPFIND", hb.PROPFIND_ETAG, depth1),
            (f"(e) multiget {len(hrefs)}, etag only", "REPORT", multiget_body(hrefs), depth1),
        ]

        client = hb.Client(server.port, auth)
        times = [[] for _ in workloads]
        answers = [None] * len(workloads)
        for _, method, body, headers in workloads:  # one unmeasured request each, to warm up
            timed(client, method, CALENDAR, body, headers)
        # Each round in its own order: whichever request follows the 9 MB answer of (b) runs
        # about 10 ms slower, so no workload is to follow it every time.
        order, shuffle = list(range(len(workloads))), random.Random(2).shuffle
        for _ in range(args.rounds):
            shuffle(order)
            for k in order:
                _, method, body, headers = workloads[k]
                t, answers[k] = timed(client, method, CALENDAR, body, headers)
                times[k].append(t)
        counts = [len(RESPONSE.findall(a)) for a in answers]
        medians = [statistics.median(t) for t in times]

        notes = [f"{expected_month} expected", f"{args.events} expected",
                 f"{expected_month} expected", f"{args.events} objects + the calendar",
                 f"{len(hrefs)} expected"]
        wanted = [expected_month, args.events, expected_month, args.events + 1, len(hrefs)]
        mismatches = [w[0] for w, n, x in zip(workloads, counts, wanted) if n != x]

        print(f"velmorin calendar-query benchmark: {args.binary}")
        print(f"{args.events} events by PUT in {fill_s:.1f} s ({args.events / fill_s:.0f}/s), "
              f"{len(range(0, args.events, 10))} of them recurring; month "
              f"{time_range[0]}..{time_range[1]}\n{args.rounds} rounds, each in a "
              "shuffled order, after one warm-up request each")
        print(f"{'request':<32} {'median ms':>10} {'bytes':>11} {'responses':>10}")
        for (label, *_), m, a, n, note in zip(workloads, medians, answers, counts, notes):
            print(f"{label:<32} {m * 1000:>10.1f} {len(a):>11} {n:>10}  ({note})")
        print(f"ratio all/month (b)/(a): time {medians[1] / medians[0]:.1f}x, "
              f"bytes {len(answers[1]) / len(answers[0]):.1f}x, "
              f"responses {counts[1] / max(counts[0], 1):.1f}x")
        print(f"month (a)/(b): time {medians[0] / medians[1]:.3f}, "
              f"bytes {len(answers[0]) / len(answers[1]):.3f}")
        if not 0 < counts[0] < counts[1]:
            raise hb.BenchError(f"the month query answered {counts[0]} responses, the query "
                                f"without a time-range {counts[1]}: expected 0 < month < all")
        if mismatches:
            print("WARNING: response counts differ from the expected ones in: "
                  + ", ".join(mismatches), file=sys.stderr)
    except (hb.BenchError, OSError, subprocess.SubprocessError) as e:
        print(f"query_bench: {e}", file=sys.stderr)
        raise SystemExit(1)
    finally:
        server.stop()
        cluster.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
