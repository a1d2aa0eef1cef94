"""The Schedule-Tag of an attendee's copy (RFC 6638 3.2.10) through the binary, in the request
sequence a calendar client sends: the tag changes when the organizer's change is delivered, not
when the attendee answers, and a store naming a stale tag is refused. Run with -s to see the
transcript."""
import re

from conftest import BASE_CONFIG
from test_implicit_scheduling import ALICE, BOB, PROPFIND, Transcript, event
from test_scheduling import smtp  # noqa: F401 (the fixture)

COPY = "/bob/calendars/team/st-1.ics"
PEOPLE = [("alice@example.org", "ACCEPTED"), ("bob@example.org", "NEEDS-ACTION")]


def answered(copy, status):
    """bob's copy with his PARTSTAT set to `status`, as his client writes it."""
    return re.sub(r"PARTSTAT=[A-Z-]+(?=[^\r\n]*:mailto:bob@example\.org)", f"PARTSTAT={status}",
                  copy)


def tagged(multistatus):
    """The schedule-tag values of a multistatus answer."""
    return re.findall(r"<\w+:schedule-tag>([^<]+)</\w+:schedule-tag>", multistatus)


def test_schedule_tag_follows_the_organizers_deliveries(start_server, smtp):  # noqa: F811
    server = start_server(BASE_CONFIG + f"smtp:\n  host: 127.0.0.1\n  port: {smtp.port}\n"
                                        "  mail_local_attendees: false\n")
    t = Transcript(server)
    t("PUT", "/alice/calendars/work/st.ics", status=201,
      body=event("st-1", "alice@example.org", PEOPLE))
    t.wait("bob's copy delivered", lambda: server.request("GET", COPY, auth=BOB).status_code == 200)

    got = t("GET", COPY, auth=BOB, status=200)
    first = got.headers.get("Schedule-Tag")
    print(f"    Schedule-Tag: {first}")
    assert first and first.startswith('"') and first != got.headers["ETag"]
    assert t("HEAD", COPY, auth=BOB, status=200).headers["Schedule-Tag"] == first
    # Only the attendee's copy has one.
    assert "Schedule-Tag" not in t("GET", "/alice/calendars/work/st.ics", status=200).headers
    # The property, asked for by name in a listing and a multiget; not part of allprop.
    r = t("PROPFIND", "/bob/calendars/team/", auth=BOB, status=207, headers={"Depth": "1"},
          body=PROPFIND.format("<d:getetag/><c:schedule-tag/>"))
    assert tagged(r.text) == [first], r.text
    multiget = ('<?xml version="1.0"?><c:calendar-multiget xmlns:d="DAV:" '
                'xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><c:schedule-tag/></d:prop>'
                f'<d:href>{COPY}</d:href></c:calendar-multiget>')
    r = t("REPORT", "/bob/calendars/team/", auth=BOB, status=207, body=multiget,
          headers={"Depth": "1", "Content-Type": "application/xml"})
    assert tagged(r.text) == [first], r.text
    r = t("PROPFIND", COPY, auth=BOB, status=207, headers={"Depth": "0"}, body=None)
    assert "schedule-tag" not in r.text

    # bob accepts, naming the tag his copy came with: stored, and the tag stays.
    copy = got.text
    r = t("PUT", COPY, auth=BOB, status=204, body=answered(copy, "ACCEPTED"),
          headers={"If-Schedule-Tag-Match": first})
    assert r.headers["Schedule-Tag"] == first
    assert "PARTSTAT=ACCEPTED" in t("GET", COPY, auth=BOB, status=200).text
    assert t("GET", COPY, auth=BOB).headers["Schedule-Tag"] == first

    # alice moves the meeting: the delivery gives bob's copy a new tag.
    t("PUT", "/alice/calendars/work/st.ics", status=204,
      body=event("st-1", "alice@example.org", [PEOPLE[0], ("bob@example.org", "ACCEPTED")],
                 start="20300101T090000Z"))
    t.wait("bob's copy moved", lambda: "DTSTART:20300101T090000Z" in server.request(
        "GET", COPY, auth=BOB).text)
    moved = t("GET", COPY, auth=BOB, status=200)
    second = moved.headers["Schedule-Tag"]
    print(f"    Schedule-Tag: {second}")
    assert second != first

    # bob's client still holds the old copy: its answer and its delete are refused.
    t("PUT", COPY, auth=BOB, status=412, body=answered(copy, "DECLINED"),
      headers={"If-Schedule-Tag-Match": first})
    t("DELETE", COPY, auth=BOB, status=412, headers={"If-Schedule-Tag-Match": first})
    after = t("GET", COPY, auth=BOB, status=200)
    assert after.text == moved.text and after.headers["Schedule-Tag"] == second
    # With the new tag the answer goes in.
    r = t("PUT", COPY, auth=BOB, status=204, body=answered(moved.text, "ACCEPTED"),
          headers={"If-Schedule-Tag-Match": second})
    assert r.headers["Schedule-Tag"] == second
