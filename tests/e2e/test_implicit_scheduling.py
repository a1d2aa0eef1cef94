"""Scheduling between configured users (deliveries into their calendars and inboxes) and mail to
everybody else, through the real binary: what each of three users and an outside attendee get.
Run with -s to see the transcript of requests and answers."""
import re
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import BASE_CONFIG, psql
from test_caldav import put
from test_scheduling import Recorder, smtp  # noqa: F401 (the fixture)

ALICE, BOB, CAROL = ("alice", "alice-pw"), ("bob", "bob-pw"), ("carol", "carol-pw")
NS = {"d": "DAV:", "c": "urn:ietf:params:xml:ns:caldav"}
PROPFIND = ('<?xml version="1.0"?><d:propfind xmlns:d="DAV:" '
            'xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop>{}</d:prop></d:propfind>')


def event(uid, organizer, attendees, summary="Planning", start="20300101T100000Z", extra=()):
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e//EN", "BEGIN:VEVENT",
             f"UID:{uid}", "DTSTAMP:20260101T000000Z", f"DTSTART:{start}",
             "DTEND:20300101T110000Z", f"SUMMARY:{summary}", f"ORGANIZER:mailto:{organizer}"]
    lines += [f"ATTENDEE;PARTSTAT={ps}:mailto:{a}" for a, ps in attendees]
    lines += list(extra) + ["END:VEVENT", "END:VCALENDAR", ""]
    return "\r\n".join(lines)


class Transcript:
    def __init__(self, server):
        self.server = server

    def __call__(self, method, path, auth=ALICE, status=None, body=None, headers=None):
        h = {"Content-Type": "text/calendar; charset=utf-8"} if body and method == "PUT" else {}
        h.update(headers or {})
        r = self.server.request(method, path, auth=auth, status=status,
                                data=body.encode() if body else None, headers=h)
        print(f">>> {auth[0]}: {method} {path}  ->  {r.status_code}")
        return r

    def wait(self, what, check, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if check():
                print(f"    ({what})")
                return
            time.sleep(0.05)
        pytest.fail(f"never: {what}")


def inbox(server, auth):
    """The inbox messages of a user: METHOD and UID of each."""
    r = server.request("PROPFIND", f"/{auth[0]}/calendars/inbox/", auth=auth, status=207,
                       headers={"Depth": "1"})
    out = []
    for href in re.findall(r"<D:href>([^<]+\.ics)</D:href>", r.text):
        text = server.request("GET", href, auth=auth, status=200).text
        out.append((re.search(r"METHOD:(\w+)", text).group(1),
                    re.search(r"UID:(\S+)", text).group(1)))
    return sorted(out)


def test_three_users_and_an_outsider(start_server, smtp):  # noqa: F811
    cfg = BASE_CONFIG.replace("  - {name: carol, password: carol-pw}\n",
                              "  - {name: carol, password: carol-pw, email: Carol.C@Example.net}\n")
    cfg = cfg.replace("calendars:\n", "calendars:\n  - {id: private, owner: carol}\n", 1)
    cfg += f"smtp:\n  host: 127.0.0.1\n  port: {smtp.port}\n  mail_local_attendees: false\n"
    server = start_server(cfg)
    t = Transcript(server)

    # Discovery: the server schedules, and every principal has an inbox and an outbox.
    r = t("OPTIONS", "/alice/calendars/work/", status=200)
    assert "calendar-auto-schedule" in r.headers["DAV"]
    r = t("PROPFIND", "/carol/", auth=CAROL, status=207, headers={"Depth": "0"},
          body=PROPFIND.format("<c:schedule-inbox-URL/><c:schedule-outbox-URL/>"
                               "<c:calendar-user-address-set/><c:calendar-user-type/>"))
    assert "<D:href>/carol/calendars/inbox/</D:href>" in r.text
    assert "<D:href>/carol/calendars/outbox/</D:href>" in r.text
    assert "<D:href>mailto:carol.c@example.net</D:href>" in r.text
    assert "INDIVIDUAL" in r.text
    r = t("PROPFIND", "/carol/calendars/inbox/", auth=CAROL, status=207, headers={"Depth": "0"},
          body=PROPFIND.format("<d:resourcetype/><c:schedule-default-calendar-URL/>"
                               "<d:current-user-privilege-set/>"))
    assert "schedule-inbox" in r.text and "/carol/calendars/private/" in r.text
    assert "schedule-deliver" in r.text
    t("PROPFIND", "/carol/calendars/inbox/", auth=BOB, status=403, headers={"Depth": "0"})
    t("PUT", "/carol/calendars/inbox/x.ics", auth=CAROL, status=403,
      body=event("x", "carol.c@example.net", []))
    # Only the owner's outbox takes a POST, and Allow says so; nobody POSTs to an inbox or calendar.
    allow = {(path, who[0]): t("OPTIONS", path, auth=who, status=200).headers["Allow"]
             for path in ("/carol/calendars/outbox/", "/carol/calendars/inbox/",
                          "/carol/calendars/private/") for who in (CAROL, BOB)}
    assert "POST" in allow[("/carol/calendars/outbox/", "carol")], allow
    assert [k for k, v in allow.items() if "POST" in v] == [("/carol/calendars/outbox/", "carol")]

    # alice invites bob and carol (configured users) and dave@elsewhere.org (not).
    people = [("alice@example.org", "ACCEPTED"), ("bob@example.org", "NEEDS-ACTION"),
              ("carol.c@example.net", "NEEDS-ACTION"), ("dave@elsewhere.org", "NEEDS-ACTION")]
    t("PUT", "/alice/calendars/work/plan.ics", status=201, body=event("plan-1", "alice@example.org",
                                                                      people))
    t.wait("bob's and carol's copies delivered", lambda: all(
        server.request("GET", p, auth=a).status_code == 200
        for p, a in (("/bob/calendars/team/plan-1.ics", BOB),
                     ("/carol/calendars/private/plan-1.ics", CAROL))))
    mails = smtp.wait(1)
    assert [m[1] for m in mails] == [["dave@elsewhere.org"]]
    assert inbox(server, BOB) == [("REQUEST", "plan-1")]
    assert inbox(server, CAROL) == [("REQUEST", "plan-1")]
    organizer = t("GET", "/alice/calendars/work/plan.ics", status=200).text
    assert "SCHEDULE-STATUS=1.2:mailto:bob@example.org" in organizer
    assert "SCHEDULE-STATUS=1.2:mailto:carol.c@example.net" in organizer
    assert "SCHEDULE-STATUS=1.1:mailto:dave@elsewhere.org" in organizer

    # Busy time before inviting: alice asks her outbox about bob and somebody unknown.
    query = "\r\n".join([
        "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e//EN", "METHOD:REQUEST",
        "BEGIN:VFREEBUSY", "UID:fb-1", "DTSTAMP:20260101T000000Z",
        "DTSTART:20300101T000000Z", "DTEND:20300102T000000Z",
        "ORGANIZER:mailto:alice@example.org", "ATTENDEE:mailto:bob@example.org",
        "ATTENDEE:mailto:nobody@example.org", "END:VFREEBUSY", "END:VCALENDAR", ""])
    r = t("POST", "/alice/calendars/outbox/", status=200, body=query,
          headers={"Content-Type": "text/calendar"})
    answers = ET.fromstring(r.content).findall("c:response", NS)
    assert [a.find("c:request-status", NS).text for a in answers] == [
        "2.0;Success", "3.7;Invalid calendar user"]
    busy = answers[0].find("c:calendar-data", NS).text
    assert "FREEBUSY;FBTYPE=BUSY:20300101T100000Z/20300101T110000Z" in busy
    assert "METHOD:REPLY" in busy and "SUMMARY" not in busy
    t("POST", "/alice/calendars/outbox/", auth=BOB, status=403, body=query,
      headers={"Content-Type": "text/calendar"})

    # An alarm acknowledgement changes nothing the attendees see: nothing is sent or delivered.
    t("PUT", "/alice/calendars/work/plan.ics", status=204,
      body=event("plan-1", "alice@example.org", people,
                 extra=["X-MOZ-LASTACK:20291231T100000Z", "BEGIN:VALARM", "ACTION:DISPLAY",
                        "TRIGGER:-PT15M", "DESCRIPTION:Planning", "END:VALARM"]))
    time.sleep(1.5)
    assert len(smtp.mails) == 1 and inbox(server, BOB) == [("REQUEST", "plan-1")]

    # bob accepts in his copy: alice's copy and inbox learn it; his alarm stays his.
    copy = t("GET", "/bob/calendars/team/plan-1.ics", auth=BOB, status=200).text
    assert "PARTSTAT=NEEDS-ACTION:mailto:bob@example.org" in copy
    answered = copy.replace("PARTSTAT=NEEDS-ACTION:mailto:bob@", "PARTSTAT=ACCEPTED:mailto:bob@")
    t("PUT", "/bob/calendars/team/plan-1.ics", auth=BOB, status=204, body=answered)
    t.wait("alice's inbox holds bob's REPLY", lambda: inbox(server, ALICE) == [("REPLY", "plan-1")])
    t.wait("alice's copy says bob accepted", lambda: re.search(
        "ATTENDEE;PARTSTAT=ACCEPTED[^:]*:mailto:bob@example.org",
        server.request("GET", "/alice/calendars/work/plan.ics").text))

    # alice moves the meeting: bob is asked again, carol's copy follows.
    moved = [p if p[0] != "bob@example.org" else (p[0], "ACCEPTED") for p in people]
    t("PUT", "/alice/calendars/work/plan.ics", status=204,
      body=event("plan-1", "alice@example.org", moved, start="20300101T090000Z"))
    t.wait("bob's copy moved and asks him again", lambda: "DTSTART:20300101T090000Z\r\n" in (
        c := server.request("GET", "/bob/calendars/team/plan-1.ics", auth=BOB).text)
        and "PARTSTAT=NEEDS-ACTION:mailto:bob@example.org" in c)
    smtp.wait(2)

    # An organizer outside the server: carol's answer goes back by mail as a REPLY.
    outside = event("ext-1", "olga@outside.net", [("carol.c@example.net", "NEEDS-ACTION")],
                    summary="Offsite")
    t("PUT", "/carol/calendars/private/ext-1.ics", auth=CAROL, status=201, body=outside)
    t("PUT", "/carol/calendars/private/ext-1.ics", auth=CAROL, status=204,
      body=outside.replace("PARTSTAT=NEEDS-ACTION", "PARTSTAT=ACCEPTED"))
    mails = smtp.wait(3)
    reply = mails[2]
    assert reply[1] == ["olga@outside.net"] and reply[0] == "carol.c@example.net"
    assert "Subject: Accepted: Offsite\r\n" in reply[2]
    assert "method=REPLY" in reply[2] and "METHOD:REPLY" in reply[2]

    # alice cancels by deleting: local copies become cancelled, dave gets a CANCEL mail.
    t("DELETE", "/alice/calendars/work/plan.ics", status=204)
    t.wait("carol's copy is cancelled", lambda: "STATUS:CANCELLED" in server.request(
        "GET", "/carol/calendars/private/plan-1.ics", auth=CAROL).text)
    mails = smtp.wait(4)
    assert mails[3][1] == ["dave@elsewhere.org"] and "METHOD:CANCEL" in mails[3][2]
    # Both carry the Message-ID their job gives them at every try.
    ids = [re.search(r"^Message-ID: (<[0-9]+\.[0-9]+@example\.(?:net|org)>)\r$", m[2], re.M)
           for m in (reply, mails[3])]
    assert all(ids) and ids[0].group(1) != ids[1].group(1), ids
    t.wait("bob's inbox holds both messages",
           lambda: [m for m, _ in inbox(server, BOB)] == ["CANCEL", "REQUEST", "REQUEST"])
    # Messages are the owner's to read and remove.
    href = re.findall(r"<D:href>([^<]+\.ics)</D:href>", t(
        "PROPFIND", "/bob/calendars/inbox/", auth=BOB, status=207, headers={"Depth": "1"}).text)[0]
    t("DELETE", href, auth=BOB, status=204)
    time.sleep(1)
    assert inbox(server, ALICE) == [("REPLY", "plan-1")]

    print("--- mails the SMTP server received ---")
    for sender, rcpts, text in smtp.mails:
        method = re.search(r"^METHOD:(\w+)", text, re.M).group(1)
        subject = re.search(r"^Subject: (.*)\r$", text, re.M).group(1)
        print(f"{sender} -> {','.join(rcpts)}: {method} / {subject}")
    for user in (ALICE, BOB, CAROL):
        print(f"--- {user[0]}'s inbox: {inbox(server, user)}")


def test_inbox_messages_older_than_what_is_kept_are_removed(start_server):
    cfg = BASE_CONFIG.replace("users:", "sync: {keep_days: 1}\nusers:")
    server = start_server(cfg)
    t = Transcript(server)
    t("PUT", "/alice/calendars/work/old.ics", status=201,
      body=event("old", "alice@example.org", [("bob@example.org", "NEEDS-ACTION")]))
    t.wait("bob's inbox holds the first invitation", lambda: inbox(server, BOB) == [("REQUEST", "old")])
    psql("UPDATE calendar_changes SET changed_at = now() - interval '2 days' "
         "WHERE path LIKE '/bob/calendars/%'")
    t("PUT", "/alice/calendars/work/new.ics", status=201,
      body=event("new", "alice@example.org", [("bob@example.org", "NEEDS-ACTION")]))
    t.wait("and the second", lambda: len(inbox(server, BOB)) == 2)
    server.stop()
    again = start_server(cfg, reset=False)
    # The old message is gone, the new one and bob's copy of the old event stay.
    assert inbox(again, BOB) == [("REQUEST", "new")]
    again.request("GET", "/bob/calendars/team/old.ics", auth=BOB, status=200)
