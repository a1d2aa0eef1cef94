"""Configuration keys reach the parts that use them: each key changed in the file shows through
the binary."""
import subprocess
import time

from conftest import BASE_CONFIG, DB_URL

VTIMEZONE_FIRST = "\r\n".join([
    "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e//EN",
    "BEGIN:VTIMEZONE", "TZID:Europe/Berlin", "BEGIN:STANDARD", "DTSTART:19701025T030000",
    "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100", "END:STANDARD", "END:VTIMEZONE",
    "BEGIN:VEVENT", "UID:seam-1", "DTSTAMP:20260101T000000Z",
    "DTSTART;TZID=Europe/Berlin:20300101T100000", "DURATION:PT1H", "SUMMARY:Salary talk",
    "LOCATION:Room 1", "END:VEVENT", "END:VCALENDAR", ""])


def with_server_keys(keys):
    return BASE_CONFIG.replace("  email_domain: example.org\n",
                               "  email_domain: example.org\n" + keys)


def put(server, path, body, status=201):
    server.request("PUT", path, status=status, data=body.encode(),
                   headers={"Content-Type": "text/calendar"})


# server.redaction_text and server.default_class reach the privacy filter: an item without CLASS
# is judged by the default class, and a reader's copy carries the configured summary. The object
# has its time zone first, as clients send it.
def test_privacy_keys_reach_the_filter(start_server):
    cases = [
        ("  default_class: PUBLIC\n", 200, "SUMMARY:Salary talk", None),
        ("", 200, "SUMMARY:Busy", "Salary"),
        ("  redaction_text: Taken\n", 200, "SUMMARY:Taken", "Salary"),
        ("  default_class: PRIVATE\n", 404, "calendar object not found", "Salary"),
    ]
    for keys, status, want, hidden in cases:
        server = start_server(with_server_keys(keys))
        put(server, "/alice/calendars/work/seam.ics", VTIMEZONE_FIRST)
        got = server.request("GET", "/alice/calendars/work/seam.ics", auth=("bob", "bob-pw"),
                             status=status).text
        assert want in got, (keys, got)
        if hidden:
            assert hidden not in got and "LOCATION" not in got, (keys, got)
        # The UID is read past the time zone: a second object with it is refused.
        put(server, "/alice/calendars/work/other.ics", VTIMEZONE_FIRST, status=403)
        server.stop()


# database.statement_timeout_seconds reaches the pool: a statement stuck behind a lock is cut off
# after it, not after the default.
def test_statement_timeout_reaches_the_pool(start_server):
    config = BASE_CONFIG.replace('  url: "@DB@"\n',
                                 '  url: "@DB@"\n  statement_timeout_seconds: 1\n')
    server = start_server(config)
    put(server, "/alice/calendars/work/seam.ics", VTIMEZONE_FIRST)
    locker = subprocess.Popen(
        ["psql", "-qAt", DB_URL, "-c",
         "BEGIN; LOCK TABLE calendar_objects IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(6); "
         "COMMIT;"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        started = time.monotonic()
        r = server.request("GET", "/alice/calendars/work/seam.ics")
        elapsed = time.monotonic() - started
        assert r.status_code >= 500, r.text
        assert elapsed < 4, elapsed
    finally:
        locker.wait(timeout=15)
