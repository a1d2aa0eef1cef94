"""Invitations, reply propagation and the response page through the real binary."""
import re
import threading
import time
import urllib.parse

import pytest
import requests
from aiosmtpd.controller import Controller

from conftest import BASE_CONFIG, free_port
from test_caldav import put


class Recorder:
    def __init__(self):
        self.mails = []
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.mails.append((envelope.mail_from, list(envelope.rcpt_tos),
                               envelope.original_content.decode("utf-8")))
        return "250 OK"

    def wait(self, count, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                if len(self.mails) >= count:
                    return list(self.mails)
            time.sleep(0.05)
        pytest.fail(f"expected {count} mails, got {len(self.mails)}")


@pytest.fixture
def smtp():
    rec = Recorder()
    port = free_port()
    controller = Controller(rec, hostname="127.0.0.1", port=port)
    controller.start()
    rec.port = port
    yield rec
    controller.stop()


def invitation(uid, partstat=None, attendees=("bob@example.org", "dave@elsewhere.org")):
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e//EN", "METHOD:PUBLISH",
             "BEGIN:VEVENT", f"UID:{uid}", "DTSTAMP:20260101T000000Z",
             "DTSTART:20300101T100000Z", "DTEND:20300101T110000Z", "SUMMARY:Planning\\, Q1",
             "ORGANIZER:mailto:alice@example.org"]
    for a in attendees:
        ps = f";PARTSTAT={partstat}" if partstat and a.startswith("bob") else ";PARTSTAT=NEEDS-ACTION"
        lines.append(f"ATTENDEE;RSVP=TRUE{ps}:mailto:{a}")
    lines += ["END:VEVENT", "END:VCALENDAR", ""]
    return "\r\n".join(lines)


def test_invite_accept_and_respond_page(start_server, smtp):
    cfg = BASE_CONFIG.replace("  email_domain: example.org\n",
                              "  email_domain: example.org\n  public_url: http://127.0.0.1:@PORT@/\n")
    cfg += f"smtp:\n  host: 127.0.0.1\n  port: {smtp.port}\n"
    server = start_server(cfg)
    uid = "plan-2030"
    put(server, "/alice/calendars/work/plan.ics", invitation(uid))
    mails = smtp.wait(2)
    rcpts = sorted(m[1][0] for m in mails)
    assert rcpts == ["bob@example.org", "dave@elsewhere.org"]
    mail_from, _, text = next(m for m in mails if m[1] == ["bob@example.org"])
    assert mail_from == "alice@example.org"
    assert "Subject: Invitation: Planning\\, Q1\r\n" in text
    assert "From: alice <alice@example.org>\r\n" in text
    assert "METHOD:REQUEST" in text and "RSVP=FALSE" in text
    accept = re.search(r"ACCEPT:  (\S+)", text).group(1)
    assert accept.startswith(server.url + "/respond?path=%2Falice%2Fcalendars%2Fwork%2Fplan.ics")
    assert "[email] Successfully sent iMIP invitation to bob@example.org" in server.log()

    before = server.request("GET", "/alice/calendars/work/plan.ics", status=200)
    # bob finds the invitation delivered into his calendar and answers it there.
    copy = "/bob/calendars/team/plan-2030.ics"
    deadline = time.time() + 10
    while time.time() < deadline and server.request("GET", copy,
                                                     auth=("bob", "bob-pw")).status_code != 200:
        time.sleep(0.1)
    put(server, copy, invitation(uid, partstat="ACCEPTED"), auth=("bob", "bob-pw"), status=204)
    deadline = time.time() + 10
    while time.time() < deadline:
        after = server.request("GET", "/alice/calendars/work/plan.ics", status=200)
        if "PARTSTAT=ACCEPTED" in after.text:
            break
        time.sleep(0.1)
    assert "ATTENDEE;PARTSTAT=ACCEPTED;RSVP=TRUE;SCHEDULE-STATUS=1.2:mailto:bob@example.org" in after.text
    assert after.headers["ETag"] != before.headers["ETag"]
    assert "[scheduling] Organizer's copy /alice/calendars/work/plan.ics updated successfully" \
        in server.log()

    # The link works for bob after logging in.
    query = urllib.parse.urlsplit(accept).query
    page = server.request("GET", "/respond?" + query, auth=("bob", "bob-pw"), status=200)
    assert "Planning" in page.text and "<form" in page.text
    decline = dict(urllib.parse.parse_qsl(query), status="DECLINED")
    # A form of another site, or a request that does not show where it comes from, is refused.
    for headers in ({"Origin": "https://evil.test"}, {"Referer": "https://evil.test/x"}, {}):
        server.request("POST", "/respond", auth=("bob", "bob-pw"), data=decline,
                       headers=headers, status=403)
    own = {"Referer": server.url + "/respond?" + query}
    server.request("POST", "/respond", auth=("bob", "bob-pw"), data=decline, headers=own,
                   status=200)
    deadline = time.time() + 10
    while time.time() < deadline:
        text = server.request("GET", "/alice/calendars/work/plan.ics", status=200).text
        if "PARTSTAT=DECLINED" in text:
            break
        time.sleep(0.1)
    assert "ATTENDEE;PARTSTAT=DECLINED;RSVP=TRUE;SCHEDULE-STATUS=1.2:mailto:bob@example.org" in text
    # bob's own copy shows what he answered.
    assert "PARTSTAT=DECLINED:mailto:bob@example.org" in server.request(
        "GET", copy, auth=("bob", "bob-pw"), status=200).text
    # ... and alice's inbox holds his REPLY, as after his PUT.
    replies = []
    while time.time() < deadline and not any("PARTSTAT=DECLINED" in r for r in replies):
        listing = server.request("PROPFIND", "/alice/calendars/inbox/", auth=("alice", "alice-pw"),
                                 headers={"Depth": "1"}, status=207).text
        replies = [server.request("GET", h, auth=("alice", "alice-pw"), status=200).text
                   for h in re.findall(r"<D:href>([^<]+\.ics)</D:href>", listing)]
        time.sleep(0.1)
    assert any("METHOD:REPLY" in r and "PARTSTAT=DECLINED" in r for r in replies), replies
    # Somebody else may not answer for bob, nor with another status.
    server.request("POST", "/respond", auth=("carol", "carol-pw"), data=decline, headers=own,
                   status=403)
    server.request("POST", "/respond", auth=("bob", "bob-pw"),
                   data=dict(decline, status="MAYBE"), headers=own, status=400)


def test_mail_past_the_hourly_limit_is_dropped_but_the_store_succeeds(start_server, smtp):
    metrics_port = free_port()
    cfg = BASE_CONFIG.replace(
        "  email_domain: example.org\n",
        f"  email_domain: example.org\n  metrics_address: 127.0.0.1:{metrics_port}\n")
    cfg += f"smtp:\n  host: 127.0.0.1\n  port: {smtp.port}\n  max_mails_per_hour: 3\n"
    server = start_server(cfg)
    attendees = [f"guest{i}@elsewhere.org" for i in range(5)]
    put(server, "/alice/calendars/work/crowd.ics", invitation("crowd", attendees=attendees))
    mails = smtp.wait(3)
    # Stored again with a change every attendee sees: the hour's allowance is spent.
    put(server, "/alice/calendars/work/crowd.ics",
        invitation("crowd", attendees=attendees).replace("Planning", "Moved"), status=204)
    time.sleep(1)
    assert len(smtp.mails) == 3
    ids = [re.search(r"^Message-ID: (<[0-9]+\.[0-9]+@example\.org>)\r$", m[2], re.M).group(1)
           for m in mails]
    assert len(set(ids)) == 3
    assert server.log().count("WARNING: [scheduling] Mail limit of 3 per hour reached for user "
                              "alice; not mailing guest") == 7
    metrics = requests.get(f"http://127.0.0.1:{metrics_port}/metrics", timeout=10).text
    assert "velmorin_mail_dropped_total 7" in metrics
