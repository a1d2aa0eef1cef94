"""Time-range answers checked against an independent implementation.

Generated objects (a few thousand VEVENTs in several time zones, in UTC, floating and all-day;
recurring by daily, weekly, monthly and yearly rules with COUNT, UNTIL or no end; EXDATE, RDATE
and overridden instances moved around; a fixed seed) are asked, for a set of windows, which of
them overlap each window and which instances the expansion returns, with floating times and
DATEs on the clock of UTC and of Los Angeles. Our answers (tests/tools/query_check, built next to
the tests) must equal those of Debian's python3-recurring-ical-events.
"""
import datetime
import functools
import os
import random
import subprocess
import xml.etree.ElementTree as ET
import zoneinfo

import icalendar
import pytest
import recurring_ical_events
from dateutil import rrule

from conftest import BINARY

TOOL = os.path.join(os.path.dirname(BINARY), "tests", "query_check")
UTC = datetime.timezone.utc
ZONES = ["Europe/Berlin", "America/New_York", "Asia/Tokyo", "Australia/Sydney",
         "America/Sao_Paulo", "Asia/Kolkata", "Pacific/Auckland"]
OBJECTS = 2500
SEED = 4791
# Longer than any generated event.
WIDEN = datetime.timedelta(days=3)


def fmt_local(dt):
    return dt.strftime("%Y%m%dT%H%M%S")


def fmt_utc(dt):
    return dt.astimezone(UTC).strftime("%Y%m%dT%H%M%SZ")


class Timing:
    """How one event writes its times: in a zone, in UTC, floating or as DATEs."""

    def __init__(self, kind, zone=None):
        self.kind = kind
        self.zone = zone

    def prop(self, name, local):
        if self.kind == "date":
            return f"{name};VALUE=DATE:{local.strftime('%Y%m%d')}"
        if self.kind == "zoned":
            return f"{name};TZID={self.zone}:{fmt_local(local)}"
        if self.kind == "utc":
            return f"{name}:{fmt_local(local)}Z"
        return f"{name}:{fmt_local(local)}"

    def until(self, local):
        if self.kind == "date":
            return local.strftime("%Y%m%d")
        if self.kind == "zoned":
            return fmt_utc(local.replace(tzinfo=zoneinfo.ZoneInfo(self.zone)))
        if self.kind == "utc":
            return fmt_local(local) + "Z"
        return fmt_local(local)


def random_start(rnd, kind):
    day = datetime.datetime(2023, 6, 1) + datetime.timedelta(days=rnd.randrange(0, 700))
    if kind == "date":
        return day
    # Hours clear of the transitions of the zones above, so that no local time is skipped.
    return day.replace(hour=rnd.randrange(6, 23), minute=rnd.choice([0, 15, 30, 45]))


def end_lines(rnd, timing, start):
    """DTEND or DURATION of one instance."""
    if timing.kind == "date":
        days = rnd.randrange(1, 4)
        if rnd.random() < 0.3:
            return [f"DURATION:P{days}D"]
        return [timing.prop("DTEND", start + datetime.timedelta(days=days))]
    minutes = rnd.choice([0, 15, 30, 60, 90, 240, 600, 1500, 2500])
    if rnd.random() < 0.4:
        return [f"DURATION:PT{minutes}M"]
    return [timing.prop("DTEND", start + datetime.timedelta(minutes=minutes))]


def random_rule(rnd):
    freq = rnd.choice(["DAILY", "WEEKLY", "WEEKLY", "MONTHLY", "YEARLY"])
    parts = [f"FREQ={freq}"]
    if freq in ("DAILY", "WEEKLY") and rnd.random() < 0.5:
        parts.append(f"INTERVAL={rnd.randrange(2, 4)}")
    if freq == "WEEKLY" and rnd.random() < 0.4:
        parts.append("BYDAY=" + ",".join(sorted(rnd.sample(["MO", "TU", "WE", "TH", "FR"], 2))))
    if freq == "MONTHLY" and rnd.random() < 0.4:
        parts.append(rnd.choice(["BYDAY=2TU", "BYDAY=-1FR", "BYMONTHDAY=15"]))
    return parts, freq


def generate(rnd):
    """The objects, each a list of VEVENTs (master first), each a list of content lines."""
    objects = []
    for n in range(OBJECTS):
        uid = f"ev{n:05d}"
        kind = rnd.choice(["zoned", "zoned", "zoned", "utc", "floating", "date"])
        timing = Timing(kind, rnd.choice(ZONES))
        start = random_start(rnd, kind)
        ends = end_lines(rnd, timing, start)
        master = [f"UID:{uid}", "DTSTAMP:20240101T000000Z", timing.prop("DTSTART", start)] + ends
        components = [master]
        if rnd.random() < 0.55:
            parts, freq = random_rule(rnd)
            # The instances on the local clock, for picking real ones below. BY parts may
            # move the first one off DTSTART; the series then starts on it.
            instances = list(rrule.rrulestr(";".join(parts) + ";COUNT=40", dtstart=start))
            if instances[0] != start:
                start = instances[0]
                master[2] = timing.prop("DTSTART", start)
                master[3:] = end_lines(rnd, timing, start)
                instances = list(rrule.rrulestr(";".join(parts) + ";COUNT=40", dtstart=start))
            bound = rnd.random()
            if bound < 0.4:
                count = rnd.randrange(2, 40)
                parts.append(f"COUNT={count}")
                instances = instances[:count]
            elif bound < 0.8:
                last = rnd.randrange(1, 40)
                parts.append(f"UNTIL={timing.until(instances[last - 1])}")
                instances = instances[:last]
            elif freq == "DAILY":
                parts.append("COUNT=300")
            master.append("RRULE:" + ";".join(parts))
            chosen = rnd.sample(instances[1:], min(len(instances) - 1, rnd.randrange(0, 5)))
            exdates, overridden = chosen[:len(chosen) // 2], chosen[len(chosen) // 2:]
            if exdates:
                values = [timing.prop("EXDATE", d).split(":", 1)[1] for d in exdates]
                head = timing.prop("EXDATE", exdates[0]).split(":", 1)[0]
                master.append(head + ":" + ",".join(values))
            if rnd.random() < 0.3:
                extra = start + datetime.timedelta(
                    days=rnd.randrange(1, 200), hours=rnd.randrange(0, 5) if kind != "date" else 0)
                if extra not in instances:
                    master.append(timing.prop("RDATE", extra))
            for original in overridden:
                shift = datetime.timedelta(days=rnd.randrange(-20, 21)) if kind == "date" else \
                    datetime.timedelta(hours=rnd.randrange(-72, 73))
                moved = original + shift
                override = [f"UID:{uid}", "DTSTAMP:20240101T000000Z",
                            timing.prop("RECURRENCE-ID", original), timing.prop("DTSTART", moved)]
                override += end_lines(rnd, timing, moved)
                components.append(override)
        objects.append(components)
    return objects


def calendar(events):
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//crosscheck//EN"]
    for event in events:
        lines += ["BEGIN:VEVENT"] + event + ["END:VEVENT"]
    return "\r\n".join(lines + ["END:VCALENDAR"]) + "\r\n"


def windows(rnd, zone):
    """Windows of an hour to 20 days; some start at local midnight, where DATEs change."""
    out = []
    for i in range(8):
        start = datetime.datetime(2023, 9, 1, tzinfo=zone) + datetime.timedelta(
            days=rnd.randrange(0, 600), hours=0 if i % 3 == 0 else rnd.randrange(0, 24))
        length = rnd.choice([datetime.timedelta(hours=1), datetime.timedelta(hours=7),
                             datetime.timedelta(days=1), datetime.timedelta(days=5),
                             datetime.timedelta(days=20)])
        out.append((start, start + length))
    return out


def aware(value, zone):
    """A DTSTART/DTEND value as an aware datetime: floating times and DATEs on the zone's clock."""
    if isinstance(value, datetime.datetime):
        return value if value.tzinfo else value.replace(tzinfo=zone)
    return datetime.datetime(value.year, value.month, value.day, tzinfo=zone)


def span(event, zone):
    start = event["DTSTART"].dt
    if "DURATION" in event:
        duration = event["DURATION"].dt
        if isinstance(start, datetime.datetime):
            # Hours and minutes are exact (RFC 5545 3.3.6), not wall-clock time.
            return aware(start, zone), aware(start, zone).astimezone(UTC) + duration
        return aware(start, zone), aware(start + duration, zone)
    if "DTEND" in event:
        return aware(start, zone), aware(event["DTEND"].dt, zone)
    return aware(start, zone), aware(start, zone)


def overlaps(event, zone, lo, hi):
    """RFC 4791 9.9; an instance without length is a point in time."""
    start, end = span(event, zone)
    if end > start:
        return start < hi and end > lo
    return lo <= start < hi


def reference(queries, zone, spans):
    """UIDs and instances per window, from the instances recurring_ical_events finds.

    It is asked for each window widened by more than the longest event, and the instances it
    returns are then tested against the window itself: version 2.0.1 misses instances of a zoned
    series that start on the UTC day before the window and reach into it.
    """
    uids = [set() for _ in spans]
    instances = [[] for _ in spans]
    for query in queries:
        for n, (lo, hi) in enumerate(spans):
            for e in query.between(lo - WIDEN, hi + WIDEN):
                if overlaps(e, zone, lo, hi):
                    uids[n].add(str(e["UID"]))
                    instances[n].append(f"{e['UID']} {fmt_utc(aware(e['DTSTART'].dt, zone))}")
    return [sorted(u) for u in uids], [sorted(i) for i in instances]


def ours(path, zone_name, spans, expand):
    args = [TOOL] + (["--instances"] if expand else []) + [path, zone_name]
    args += [f"{fmt_utc(a)}/{fmt_utc(b)}" for a, b in spans]
    out = subprocess.run(args, check=True, capture_output=True, text=True, timeout=60).stdout
    answers = []
    for line in out.splitlines():
        if line.startswith("== "):
            answers.append([])
        else:
            answers[-1].append(line)
    return answers


@functools.cache
def fixture():
    """The objects, their queries and the windows' random source, the same for every zone."""
    rnd = random.Random(SEED)
    objects = generate(rnd)
    queries = [recurring_ical_events.of(icalendar.Calendar.from_ical(calendar(events)))
               for events in objects]
    return objects, queries, rnd.getstate()


@pytest.mark.parametrize("zone_name", ["UTC", "America/Los_Angeles"])
def test_time_ranges_agree_with_recurring_ical_events(tmp_path, zone_name):
    if not os.path.exists(TOOL):
        pytest.fail(f"{TOOL} is missing: build the tests first")
    objects, queries, state = fixture()
    rnd = random.Random()
    rnd.setstate(state)
    zone = zoneinfo.ZoneInfo(zone_name)
    spans = windows(rnd, zone)
    path = tmp_path / "objects.ics"
    path.write_text("".join(calendar(events) for events in objects))
    want_uids, want_instances = reference(queries, zone, spans)
    got_uids = ours(str(path), zone_name, spans, expand=False)
    got_instances = ours(str(path), zone_name, spans, expand=True)
    assert sum(len(u) for u in want_uids) > 100, "the windows should catch many events"
    for want_all, got_all in ((want_uids, got_uids), (want_instances, got_instances)):
        for (start, end), want, got in zip(spans, want_all, got_all):
            assert got == want, (f"{start}..{end}: only ours {sorted(set(got) - set(want))}, "
                                 f"only theirs {sorted(set(want) - set(got))}")


DUE_ONLY_TASK = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//e2e//EN\r\nBEGIN:VTODO\r\n"
                 "UID:water\r\nDTSTAMP:20260101T000000Z\r\nDUE:20300105T100000Z\r\n"
                 "RRULE:FREQ=DAILY;COUNT=5\r\nSUMMARY:Water the plants\r\nEND:VTODO\r\n"
                 "END:VCALENDAR\r\n")


# A recurring task with DUE and no DTSTART recurs from its DUE, in queries (which the span index
# pre-selects) and in the expansion, as the independent implementation has it.
def test_recurring_task_without_start_agrees(server):
    path = "/alice/calendars/work/water.ics"
    server.request("PUT", path, status=201, data=DUE_ONLY_TASK.encode(),
                   headers={"Content-Type": "text/calendar"})
    theirs = recurring_ical_events.of(icalendar.Calendar.from_ical(DUE_ONLY_TASK),
                                      components=["VTODO"])
    ns = {"c": "urn:ietf:params:xml:ns:caldav"}
    day = datetime.timedelta(days=1)
    for first in range(0, 12):
        lo = datetime.datetime(2030, 1, 3, 12, tzinfo=UTC) + first * day / 2
        hi = lo + day
        want = sorted(c["DUE"].dt.astimezone(UTC).strftime("%Y%m%dT%H%M%SZ")
                      for c in theirs.between(lo, hi))
        body = ('<c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop>'
                f'<c:calendar-data><c:expand start="{fmt_utc(lo)}" end="{fmt_utc(hi)}"/>'
                '</c:calendar-data></d:prop><c:filter><c:comp-filter name="VCALENDAR">'
                f'<c:comp-filter name="VTODO"><c:time-range start="{fmt_utc(lo)}" '
                f'end="{fmt_utc(hi)}"/></c:comp-filter></c:comp-filter></c:filter>'
                '</c:calendar-query>')
        r = server.request("REPORT", "/alice/calendars/work/", status=207, data=body.encode(),
                           headers={"Depth": "1"})
        data = [e.text for e in ET.fromstring(r.content).iter(f"{{{ns['c']}}}calendar-data")]
        got = sorted(line[4:] for text in data for line in text.splitlines()
                     if line.startswith("DUE:"))
        assert got == want, (lo, hi)
