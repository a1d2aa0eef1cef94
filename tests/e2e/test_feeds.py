"""Public feeds and the rewritten PROPFIND answers through the real binary."""
import datetime
import time

import icalendar

from test_caldav import ALLPROPS, event, propfind, put, responses


def stamp(dt):
    return dt.strftime("%Y%m%dT%H%M%SZ")


def test_feed_shows_others_view(server):
    put(server, "/alice/calendars/work/pub.ics", event("pub", "Public talk", "PUBLIC"))
    put(server, "/alice/calendars/work/conf.ics", event("conf", "Salary", "CONFIDENTIAL"))
    put(server, "/alice/calendars/work/priv.ics", event("priv", "Doctor", "PRIVATE"))
    r = server.request("GET", "/public/alice/work.ics?x=1", auth=None, status=200)
    assert r.headers["Content-Type"] == "text/calendar; charset=utf-8"
    body = r.text
    assert body.startswith("BEGIN:VCALENDAR\r\nPRODID:-//velmorin//Public ICS//EN\r\nVERSION:2.0\r\n")
    assert "Public talk" in body and "SUMMARY:Busy" in body
    assert "Doctor" not in body and "Salary" not in body
    assert server.request("GET", "/public/alice/work.ics", auth=("bob", "wrong"), status=200).text == body
    server.request("GET", "/public/alice/work.ics/", auth=None, status=404)
    server.request("GET", "/public/Alice/work.ics", auth=None, status=404)
    r = server.request("GET", "/public/alice/home.ics", auth=None, status=404)
    assert r.text == "Not Found\n"


def test_future_only_aggregate_feed(server):
    now = datetime.datetime.now(datetime.timezone.utc)
    past = now - datetime.timedelta(days=2)
    put(server, "/alice/calendars/work/old.ics",
        event("old", "Old", "PUBLIC", start=stamp(past), end=stamp(past + datetime.timedelta(hours=1))))
    put(server, "/alice/calendars/home/running.ics",
        event("running", "Running", "PUBLIC", start=stamp(now - datetime.timedelta(hours=1)),
              end=stamp(now + datetime.timedelta(hours=1))))
    weekly = event("weekly", "Weekly", "PUBLIC", start=stamp(past),
                   end=stamp(past + datetime.timedelta(hours=1)), extra="RRULE:FREQ=WEEKLY")
    put(server, "/alice/calendars/work/weekly.ics", weekly)
    body = server.request("GET", "/public/alice/everything.ics", auth=None, status=200).text
    assert "SUMMARY:Old" not in body
    assert "SUMMARY:Running" in body and "SUMMARY:Weekly" in body
    assert "DESCRIPTION:[home]\\nsecret agenda" in body
    assert "VTIMEZONE" not in body


# Rules that no day satisfies: libical looks for such a day until its last year, for every
# instance asked for (seconds per rule). They have no instance but DTSTART.
NEVER = ["RRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30;COUNT=3",
         "RRULE:FREQ=DAILY;BYMONTH=4;BYMONTHDAY=31;COUNT=3",
         "RRULE:FREQ=YEARLY;BYMONTH=6,9;BYMONTHDAY=-31;COUNT=3",
         "RRULE:FREQ=MONTHLY;BYMONTH=11;BYMONTHDAY=31;COUNT=3"]


def test_rules_that_never_match_cost_nothing(server):
    now = datetime.datetime.now(datetime.timezone.utc)
    past = now - datetime.timedelta(days=2)
    started = time.monotonic()
    for i in range(10):
        put(server, f"/alice/calendars/work/never{i}.ics",
            event(f"never{i}", "Never", "PUBLIC", start=stamp(past),
                  end=stamp(past + datetime.timedelta(hours=1)), extra="\n".join(NEVER)))
    body = server.request("GET", "/public/alice/everything.ics", auth=None, status=200).text
    full = server.request("GET", "/public/alice/work.ics", auth=None, status=200).text
    assert time.monotonic() - started < 10
    assert "SUMMARY:Never" not in body
    assert full.count("SUMMARY:Never") == 10


def test_empty_feed_is_an_empty_calendar(server):
    put(server, "/alice/calendars/work/priv.ics", event("priv", "Doctor", "PRIVATE"))
    r = server.request("GET", "/public/alice/work.ics", auth=None, status=200)
    cal = icalendar.Calendar.from_ical(r.text)
    assert cal.name == "VCALENDAR" and str(cal["VERSION"]) == "2.0"
    assert cal.subcomponents == []
    assert "Error encoding public ICS" not in server.log()


BERLIN = "\r\n".join([
    "BEGIN:VTIMEZONE", "TZID:Europe/Berlin",
    "BEGIN:DAYLIGHT", "DTSTART:19700329T020000", "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU",
    "TZOFFSETFROM:+0100", "TZOFFSETTO:+0200", "TZNAME:CEST", "END:DAYLIGHT",
    "BEGIN:STANDARD", "DTSTART:19701025T030000", "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU",
    "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100", "TZNAME:CET", "END:STANDARD",
    "END:VTIMEZONE", ""])


def berlin_event(uid):
    text = event(uid, "Talk " + uid, "PUBLIC")
    text = text.replace("DTSTART:20300101T100000Z", "DTSTART;TZID=Europe/Berlin:20300101T100000")
    text = text.replace("DTEND:20300101T110000Z", "DTEND;TZID=Europe/Berlin:20300101T110000")
    return text.replace("BEGIN:VEVENT", BERLIN + "BEGIN:VEVENT")


def test_feed_carries_the_time_zones_its_items_use(server):
    put(server, "/alice/calendars/work/one.ics", berlin_event("one"))
    put(server, "/alice/calendars/work/two.ics", berlin_event("two"))
    r = server.request("GET", "/public/alice/work.ics", auth=None, status=200)
    cal = icalendar.Calendar.from_ical(r.text)
    assert [c.name for c in cal.subcomponents] == ["VTIMEZONE", "VEVENT", "VEVENT"]
    assert str(cal.subcomponents[0]["TZID"]) == "Europe/Berlin"
    for ev in cal.walk("VEVENT"):
        start = ev.decoded("DTSTART")
        assert start.utcoffset() == datetime.timedelta(hours=1)
        assert start.astimezone(datetime.timezone.utc).hour == 9


def test_colour_injection(server):
    listing = responses(propfind(server, "/alice/calendars/", ALLPROPS))
    work = listing["/alice/calendars/work/"]
    assert work["{urn:ietf:params:xml:ns:caldav}calendar-color"][1].text == "#ff8800ff"
    assert work["{http://apple.com/ns/ical/}calendar-order"][1].text == "0"
    agg = listing["/alice/calendars/everything/"]
    assert agg["{http://apple.com/ns/ical/}calendar-color"][1].text == "#336699ff"
    home = listing["/alice/calendars/home/"]
    assert home.get("{http://apple.com/ns/ical/}calendar-color", ("HTTP/1.1 404 Not Found",))[0] \
        != "HTTP/1.1 200 OK"
