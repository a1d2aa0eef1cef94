"""GET on a whole collection through the real binary: a calendar, an aggregate or an address book
as one document, as the requester may see it, and a calendar export stored again object by object.

VELMORIN_EXPORT_OBJECTS sets how many objects the round trip stores (default 60).
"""
import os
import re
import time

import requests

from conftest import BASE_CONFIG
from test_caldav import event, put

BOB = ("bob", "bob-pw")
CAROL = ("carol", "carol-pw")

ZONES = {
    "Europe/Berlin": ["BEGIN:VTIMEZONE", "TZID:Europe/Berlin",
                      "BEGIN:DAYLIGHT", "DTSTART:19700329T020000", "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3",
                      "TZNAME:CEST", "TZOFFSETFROM:+0100", "TZOFFSETTO:+0200", "END:DAYLIGHT",
                      "BEGIN:STANDARD", "DTSTART:19701025T030000", "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10",
                      "TZNAME:CET", "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100", "END:STANDARD",
                      "END:VTIMEZONE"],
    "America/New_York": ["BEGIN:VTIMEZONE", "TZID:America/New_York",
                         "BEGIN:STANDARD", "DTSTART:19701101T020000",
                         "RRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=11", "TZNAME:EST",
                         "TZOFFSETFROM:-0400", "TZOFFSETTO:-0500", "END:STANDARD",
                         "END:VTIMEZONE"],
}


def stored_object(i):
    """The i-th object of the round trip: events in two zones, a recurring event with an override
    and an alarm, a task, an all-day event; texts with escapes and non-ASCII letters."""
    uid = f"obj-{i}@example.org"
    head = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e//EN"]
    stamp = "DTSTAMP:20260101T000000Z"
    kind = i % 5
    if kind == 0:
        body = ZONES["Europe/Berlin"] + [
            "BEGIN:VEVENT", f"UID:{uid}", stamp, "DTSTART;TZID=Europe/Berlin:20260105T090000",
            "DTEND;TZID=Europe/Berlin:20260105T100000",
            f"SUMMARY:Besprechung\\, Raum {i}\\; Müller", "DESCRIPTION:Zeile 1\\nZeile 2",
            "CLASS:PRIVATE", "END:VEVENT"]
    elif kind == 1:
        body = [
            "BEGIN:VEVENT", f"UID:{uid}", stamp, "DTSTART:20260106T120000Z", "DURATION:PT30M",
            "RRULE:FREQ=WEEKLY;COUNT=10", "EXDATE:20260113T120000Z", f"SUMMARY:Weekly {i}",
            "BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:Soon", "TRIGGER:-PT10M", "END:VALARM",
            "END:VEVENT",
            "BEGIN:VEVENT", f"UID:{uid}", stamp, "RECURRENCE-ID:20260120T120000Z",
            "DTSTART:20260120T150000Z", "DURATION:PT30M", f"SUMMARY:Weekly {i} (moved)",
            "END:VEVENT"]
    elif kind == 2:
        body = ["BEGIN:VTODO", f"UID:{uid}", stamp, "DUE:20260201T170000Z", "PRIORITY:1",
                "STATUS:NEEDS-ACTION", f"SUMMARY:Task {i}", "END:VTODO"]
    elif kind == 3:
        body = ZONES["America/New_York"] + [
            "BEGIN:VEVENT", f"UID:{uid}", stamp, "DTSTART;TZID=America/New_York:20260107T080000",
            "DTEND;TZID=America/New_York:20260107T083000", f"SUMMARY:Call {i}",
            "CATEGORIES:work,calls", "CLASS:CONFIDENTIAL", "END:VEVENT"]
    else:
        body = ["BEGIN:VEVENT", f"UID:{uid}", stamp, "DTSTART;VALUE=DATE:20260108",
                "DTEND;VALUE=DATE:20260109", f"SUMMARY:Holiday {i}", "TRANSP:TRANSPARENT",
                "END:VEVENT"]
    return uid, "\r\n".join(head + body + ["END:VCALENDAR", ""])


def components(text):
    """The top-level components of a calendar text, each as its list of lines."""
    lines = text.split("\r\n")
    assert lines[0] == "BEGIN:VCALENDAR" and lines[-2:] == ["END:VCALENDAR", ""], text[-200:]
    out, depth = [], 0
    for line in lines[1:-2]:
        if depth == 0:
            if not line.startswith("BEGIN:"):
                continue  # a property of the calendar itself
            out.append([])
        out[-1].append(line)
        if line.startswith("BEGIN:"):
            depth += 1
        elif line.startswith("END:"):
            depth -= 1
    assert depth == 0
    return out


def first(comp, name):
    return next(line[len(name) + 1:] for line in comp if line.startswith(name + ":"))


def split_export(text):
    """The export as objects to store again: per UID, in order, its components behind the
    definitions of the zones they name."""
    zones, objects = {}, {}
    for comp in components(text):
        if comp[0] == "BEGIN:VTIMEZONE":
            tzid = first(comp, "TZID")
            assert tzid not in zones, "a zone is defined twice"
            assert not objects, "a zone comes after an item"
            zones[tzid] = comp
        else:
            objects.setdefault(first(comp, "UID"), []).append(comp)
    out = {}
    for uid, comps in objects.items():
        used = sorted({m for c in comps for line in c for m in re.findall(r";TZID=([^;:]+)", line)})
        lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e import//EN"]
        for tzid in used:
            lines += zones[tzid]
        for c in comps:
            lines += c
        out[uid] = "\r\n".join(lines + ["END:VCALENDAR", ""])
    return out


def test_calendar_export_stores_again_as_equal_objects(start_server):
    # One client sends the same credentials with each of the many requests, as a backup would.
    server = start_server(BASE_CONFIG.replace("  email_domain: example.org\n",
                                              "  email_domain: example.org\n  auth_cache_seconds: 600\n"))
    count = int(os.environ.get("VELMORIN_EXPORT_OBJECTS", "60"))
    session = requests.Session()
    session.auth = ("alice", "alice-pw")
    ctype = {"Content-Type": "text/calendar; charset=utf-8"}
    originals = {}
    for i in range(count):
        uid, text = stored_object(i)
        path = f"/alice/calendars/work/o{i}.ics"
        r = session.put(server.url + path, data=text.encode(), headers=ctype, timeout=30)
        assert r.status_code == 201, r.text
        originals[uid] = path

    started = time.monotonic()
    r = session.get(server.url + "/alice/calendars/work/", timeout=300)
    took = time.monotonic() - started
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == "text/calendar; charset=utf-8"
    assert r.headers["Content-Disposition"] == 'attachment; filename="work.ics"'
    assert r.text.startswith("BEGIN:VCALENDAR\r\nPRODID:-//velmorin//Export//EN\r\nVERSION:2.0\r\n")
    print(f"export of {count} objects: {len(r.content)} bytes in {took:.2f} s")

    again = split_export(r.text)
    assert set(again) == set(originals)
    for uid, text in again.items():
        r = session.put(server.url + "/alice/calendars/home/" + originals[uid].rsplit("/", 1)[1],
                        data=text.encode(), headers=ctype, timeout=30)
        assert r.status_code == 201, r.text
    for uid, path in originals.items():
        before = session.get(server.url + path, timeout=30)
        after = session.get(server.url + path.replace("/work/", "/home/"), timeout=30)
        assert before.status_code == after.status_code == 200
        assert components(after.text) == components(before.text), uid


def test_export_is_what_the_requester_may_see(server):
    put(server, "/alice/calendars/work/pub.ics", event("pub", "Public talk", "PUBLIC"))
    put(server, "/alice/calendars/work/conf.ics", event("conf", "Salary talk", "CONFIDENTIAL"))
    put(server, "/alice/calendars/work/priv.ics", event("priv", "Doctor", "PRIVATE"))
    put(server, "/alice/calendars/home/h1.ics", event("h1", "Home item", "PUBLIC"))

    # The owner and a read-write holder see everything whole; a reader sees the filtered view.
    for auth in [("alice", "alice-pw"), CAROL]:
        text = server.request("GET", "/alice/calendars/work/", auth=auth, status=200).text
        assert "Public talk" in text and "Salary talk" in text and "Doctor" in text
    text = server.request("GET", "/alice/calendars/work/", auth=BOB, status=200).text
    assert "Public talk" in text and "SUMMARY:Busy" in text
    assert "Salary" not in text and "Doctor" not in text and "UID:priv" not in text

    # An aggregate marks every item with its source; who may not see it gets the listing's 403.
    r = server.request("GET", "/alice/calendars/everything", auth=BOB, status=200)
    assert r.headers["Content-Disposition"] == 'attachment; filename="everything.ics"'
    assert "DESCRIPTION:[work]\\nsecret agenda" in r.text
    assert "DESCRIPTION:[home]\\nsecret agenda" in r.text
    assert "Doctor" not in r.text
    refused = server.request("GET", "/alice/calendars/everything/", auth=CAROL, status=403)
    assert refused.text == "403 Forbidden: access denied to aggregate\n"
    server.request("GET", "/alice/calendars/home/", auth=BOB, status=403)
    server.request("GET", "/alice/calendars/nothing/", status=404)

    head = server.request("HEAD", "/alice/calendars/everything/", auth=BOB, status=200)
    assert head.content == b""
    assert int(head.headers["Content-Length"]) == len(r.content)
    assert head.headers["Content-Disposition"] == r.headers["Content-Disposition"]


def test_address_book_export_holds_every_card(server):
    from test_carddav import card, put as put_card
    put_card(server, "/alice/addressbooks/contacts/a.vcf", card("card-a"))
    put_card(server, "/alice/addressbooks/contacts/b.vcf", card("card-b", name="Zoë", version="3.0"))
    r = server.request("GET", "/alice/addressbooks/contacts/", auth=BOB, status=200)
    assert r.headers["Content-Type"] == "text/vcard; charset=utf-8"
    assert r.headers["Content-Disposition"] == 'attachment; filename="contacts.vcf"'
    cards = [c + "END:VCARD\r\n" for c in r.text.split("END:VCARD\r\n")[:-1]]
    assert r.text.endswith("END:VCARD\r\n") and len(cards) == 2
    for name, text in [("a.vcf", cards[0]), ("b.vcf", cards[1])]:
        assert server.request("GET", "/alice/addressbooks/contacts/" + name, status=200).text == text
    server.request("GET", "/alice/addressbooks/contacts/", auth=CAROL, status=403)
