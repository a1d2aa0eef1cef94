"""calendar-query, free-busy-query and addressbook-query through the binary, driven by python
caldav, vdirsyncer and raw REPORTs: each answers what was asked, as the requester may see it."""
import datetime
import subprocess
import xml.etree.ElementTree as ET

import caldav
import pytest

from conftest import VDIRSYNCER_CONFIG

NS = {"d": "DAV:", "c": "urn:ietf:params:xml:ns:caldav", "card": "urn:ietf:params:xml:ns:carddav"}
WORK = "/alice/calendars/work/"
BOOK = "/alice/addressbooks/contacts/"
BOB = ("bob", "bob-pw")
UTC = datetime.timezone.utc


def item(kind, uid, *lines):
    return "\r\n".join(["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e//EN", f"BEGIN:{kind}",
                        f"UID:{uid}", "DTSTAMP:20260101T000000Z", *lines, f"END:{kind}",
                        "END:VCALENDAR", ""])


# In June 2030 (UTC): a meeting on the 10th, a trip on the 20th, a weekly call on Mondays from
# the 3rd (four times, the 10th removed), a confidential and a private event on the 11th, an open
# and a completed task.
OBJECTS = {
    "meeting.ics": item("VEVENT", "meeting", "DTSTART;TZID=Europe/Berlin:20300610T100000",
                        "DTEND;TZID=Europe/Berlin:20300610T110000", "SUMMARY:Planning",
                        "CLASS:PUBLIC"),
    "trip.ics": item("VEVENT", "trip", "DTSTART;VALUE=DATE:20300620", "SUMMARY:Trip",
                     "CLASS:PUBLIC"),
    "weekly.ics": item("VEVENT", "weekly", "DTSTART:20300603T130000Z", "DTEND:20300603T140000Z",
                       "RRULE:FREQ=WEEKLY;COUNT=4", "EXDATE:20300610T130000Z",
                       "SUMMARY:Weekly call", "CLASS:PUBLIC"),
    "conf.ics": item("VEVENT", "conf", "DTSTART:20300611T090000Z", "DTEND:20300611T100000Z",
                     "SUMMARY:Salary talk", "CLASS:CONFIDENTIAL"),
    "priv.ics": item("VEVENT", "priv", "DTSTART:20300611T150000Z", "DTEND:20300611T160000Z",
                     "SUMMARY:Doctor", "CLASS:PRIVATE"),
    "open.ics": item("VTODO", "open", "DUE:20300612T170000Z", "STATUS:NEEDS-ACTION",
                     "SUMMARY:Write report", "CLASS:PUBLIC"),
    "done.ics": item("VTODO", "done", "COMPLETED:20300601T120000Z", "STATUS:COMPLETED",
                     "SUMMARY:Old task", "CLASS:PUBLIC"),
}


@pytest.fixture
def seeded(server):
    for name, text in OBJECTS.items():
        server.request("PUT", WORK + name, status=201, data=text.encode(),
                       headers={"Content-Type": "text/calendar"})
    return server


def work_calendar(server, user="alice", password="alice-pw"):
    client = caldav.DAVClient(url=server.url + "/", username=user, password=password)
    return client.calendar(url=server.url + WORK)


def uids(objects):
    return sorted({o.icalendar_instance.walk()[1]["UID"] for o in objects})


def at(day, hour=0):
    return datetime.datetime(2030, 6, day, hour, tzinfo=UTC)


def test_python_caldav_searches(seeded):
    cal = work_calendar(seeded)
    assert uids(cal.search(todo=True)) == ["open"]
    assert uids(cal.search(todo=True, include_completed=True)) == ["done", "open"]
    assert uids(cal.date_search(at(10), at(11))) == ["meeting"]
    assert uids(cal.date_search(at(11), at(12))) == ["conf", "priv"]
    assert uids(cal.date_search(at(21), at(30))) == ["weekly"]
    assert uids(cal.search(event=True, summary="Salary")) == ["conf"]
    # The client asks for i;octet: case counts.
    assert cal.search(event=True, summary="salary") == []

    # A reader finds the confidential event by its time only, and the private one not at all.
    theirs = work_calendar(seeded, "bob", "bob-pw")
    assert uids(theirs.date_search(at(11), at(12))) == ["conf"]
    assert theirs.search(event=True, summary="Salary") == []
    assert theirs.search(event=True, summary="Doctor") == []


def test_python_caldav_expanded_search(seeded):
    cal = work_calendar(seeded)
    found = cal.search(event=True, start=at(1), end=at(30), expand=True)
    starts = sorted((o.icalendar_instance.walk("VEVENT")[0]["UID"],
                     o.icalendar_instance.walk("VEVENT")[0].decoded("DTSTART"))
                    for o in found if "weekly" in o.data)
    assert [s for _, s in starts] == [at(3, 13), at(17, 13), at(24, 13)]


def report(server, path, body, auth=("alice", "alice-pw"), status=207):
    return server.request("REPORT", path, status=status, auth=auth, data=body.encode(),
                          headers={"Depth": "1", "Content-Type": "application/xml"})


def test_server_expands_and_selects(seeded):
    body = ('<c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop>'
            '<c:calendar-data><c:comp name="VCALENDAR"><c:comp name="VEVENT">'
            '<c:prop name="DTSTART"/><c:prop name="RECURRENCE-ID"/></c:comp></c:comp>'
            '<c:expand start="20300601T000000Z" end="20300620T000000Z"/></c:calendar-data>'
            '</d:prop><c:filter><c:comp-filter name="VCALENDAR"><c:comp-filter name="VEVENT">'
            '<c:prop-filter name="SUMMARY"><c:text-match>weekly</c:text-match></c:prop-filter>'
            '</c:comp-filter></c:comp-filter></c:filter></c:calendar-query>')
    tree = ET.fromstring(report(seeded, WORK, body).content)
    data = [d.text for d in tree.iter("{urn:ietf:params:xml:ns:caldav}calendar-data")]
    assert len(data) == 1
    assert "RRULE" not in data[0] and "SUMMARY" not in data[0]
    assert data[0].count("RECURRENCE-ID:") == 2
    assert "DTSTART:20300603T130000Z" in data[0] and "DTSTART:20300617T130000Z" in data[0]


def busy(fb):
    periods = fb.vobject_instance.vfreebusy.contents.get("freebusy", [])
    return sorted((s, e) for p in periods for s, e in p.value)


def test_free_busy(seeded):
    cal = work_calendar(seeded)
    mine = cal.freebusy_request(at(10), at(12))
    assert busy(mine) == [(at(10, 8), at(10, 9)), (at(11, 9), at(11, 10)),
                          (at(11, 15), at(11, 16))]
    # The reader: the confidential event busy, the private one not at all.
    theirs = work_calendar(seeded, "bob", "bob-pw").freebusy_request(at(10), at(12))
    assert busy(theirs) == [(at(10, 8), at(10, 9)), (at(11, 9), at(11, 10))]

    r = report(seeded, "/alice/calendars/everything/",
               '<c:free-busy-query xmlns:c="urn:ietf:params:xml:ns:caldav"><c:time-range '
               'start="20300611T000000Z" end="20300612T000000Z"/></c:free-busy-query>',
               auth=BOB, status=200)
    assert r.headers["Content-Type"].startswith("text/calendar")
    assert "FREEBUSY;FBTYPE=BUSY:20300611T090000Z/20300611T100000Z\r\n" in r.text
    assert "Salary" not in r.text and "Doctor" not in r.text
    r = report(seeded, WORK, '<c:free-busy-query xmlns:c="urn:ietf:params:xml:ns:caldav"/>',
               status=400)
    assert "time-range" in r.text


def test_refusals_name_what_failed(seeded):
    r = report(seeded, WORK,
               '<c:calendar-query xmlns:c="urn:ietf:params:xml:ns:caldav"><c:filter>'
               '<c:comp-filter name="VCALENDAR"><c:comp-filter name="VEVENT"><c:time-range '
               'start="2030-06-01"/></c:comp-filter></c:comp-filter></c:filter></c:calendar-query>',
               status=403)
    assert "valid-filter" in r.text and "yyyymmddThhmmssZ" in r.text
    r = report(seeded, BOOK,
               '<card:addressbook-query xmlns:card="urn:ietf:params:xml:ns:carddav"><card:filter>'
               '<card:prop-filter name="FN"><card:text-match collation="i;klingon">x'
               '</card:text-match></card:prop-filter></card:filter></card:addressbook-query>',
               status=403)
    assert ET.fromstring(r.content).find("card:supported-collation", NS) is not None


C_QUERY = ('<c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop>'
           '<d:getetag/></d:prop><c:filter><c:comp-filter name="VCALENDAR">{}</c:comp-filter>'
           '</c:filter></c:calendar-query>')
CARD_QUERY = ('<card:addressbook-query xmlns:d="DAV:" xmlns:card="urn:ietf:params:xml:ns:carddav">'
              '<d:prop><d:getetag/></d:prop><card:filter>{}</card:filter></card:addressbook-query>')
MULTIGET = ('<c:{0}-multiget xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:{1}"><d:prop>'
            '<c:{2} content-type="{3}" version="{4}"/></d:prop><d:href>{5}</d:href></c:{0}-multiget>')

# Refusals with the status and condition the RFCs name: (method, path, headers, body, status,
# condition element or None).
REFUSALS = [
    ("depth infinity", "PROPFIND", WORK, {"Depth": "infinity"}, "", 403,
     "{DAV:}propfind-finite-depth"),
    ("event in an event", "REPORT", WORK, {"Depth": "1"},
     C_QUERY.format('<c:comp-filter name="VEVENT"><c:comp-filter name="VEVENT"/></c:comp-filter>'),
     403, "{urn:ietf:params:xml:ns:caldav}valid-filter"),
    ("unknown component", "REPORT", WORK, {"Depth": "1"},
     C_QUERY.format('<c:comp-filter name="VBOGUS"/>'), 403,
     "{urn:ietf:params:xml:ns:caldav}valid-filter"),
    ("time-range on a card property", "REPORT", BOOK, {"Depth": "1"},
     CARD_QUERY.format('<card:prop-filter name="FN"><card:time-range/></card:prop-filter>'), 403,
     "{urn:ietf:params:xml:ns:carddav}valid-filter"),
    ("calendar-data as json", "REPORT", WORK, {"Depth": "1"},
     MULTIGET.format("calendar", "caldav", "calendar-data", "application/calendar+json", "2.0",
                     WORK + "meeting.ics"), 403,
     "{urn:ietf:params:xml:ns:caldav}supported-calendar-data"),
    ("address-data 2.1", "REPORT", BOOK, {"Depth": "1"},
     MULTIGET.format("addressbook", "carddav", "address-data", "text/vcard", "2.1",
                     BOOK + "a.vcf"), 403, "{urn:ietf:params:xml:ns:carddav}supported-address-data"),
    ("sync-level 7", "REPORT", WORK, {},
     '<d:sync-collection xmlns:d="DAV:"><d:sync-token/><d:sync-level>7</d:sync-level>'
     '<d:prop><d:getetag/></d:prop></d:sync-collection>', 400, None),
    ("allprop and prop", "PROPFIND", WORK, {"Depth": "0"},
     '<d:propfind xmlns:d="DAV:"><d:allprop/><d:prop><d:getetag/></d:prop></d:propfind>', 400,
     None),
]


@pytest.mark.parametrize("name,method,path,headers,body,status,condition", REFUSALS,
                         ids=[c[0] for c in REFUSALS])
def test_refusals_carry_the_named_condition(seeded, name, method, path, headers, body, status,
                                            condition):
    r = seeded.request(method, path, status=status, data=body.encode(), headers=headers)
    if condition:
        assert [e.tag for e in ET.fromstring(r.content)][0] == condition


# RFC 4791 7.8: a query sent to one object answers it when it matches.
def test_query_on_one_object(seeded):
    hit = seeded.request("REPORT", WORK + "meeting.ics", status=207, headers={"Depth": "0"},
                         data=C_QUERY.format('<c:comp-filter name="VEVENT"/>').encode())
    assert [h.text for h in ET.fromstring(hit.content).iter("{DAV:}href")] == [WORK + "meeting.ics"]
    miss = seeded.request("REPORT", WORK + "meeting.ics", status=207, headers={"Depth": "0"},
                          data=C_QUERY.format('<c:comp-filter name="VTODO"/>').encode())
    assert list(ET.fromstring(miss.content).iter("{DAV:}href")) == []


# A plain search by time sends the time-range in the VCALENDAR comp-filter.
def test_python_caldav_plain_search_by_time(seeded):
    found = work_calendar(seeded).search(start=datetime.datetime(2030, 6, 10, tzinfo=UTC),
                                         end=datetime.datetime(2030, 6, 11, tzinfo=UTC))
    uids = {str(o.icalendar_instance.walk()[1]["UID"]) for o in found}
    # The weekly call's instance of the 10th is excluded.
    assert "meeting" in uids and not uids & {"weekly", "trip", "conf", "priv"}


def test_vdirsyncer_tasks_only(seeded, tmp_path):
    local = tmp_path / "local"
    local.mkdir()
    cfg = tmp_path / "config"
    cfg.write_text(VDIRSYNCER_CONFIG.format(status=tmp_path / "status", local=local,
                                            kind="caldav", url=seeded.url + WORK, ext=".ics")
                   + 'item_types = ["VTODO"]\n')
    for args in (["discover"], ["sync"]):
        out = subprocess.run(["vdirsyncer", "-c", str(cfg)] + args, capture_output=True,
                             text=True, timeout=120)
        assert out.returncode == 0, out.stdout + out.stderr
    texts = [p.read_text() for p in local.rglob("*.ics")]
    assert sorted(t.split("UID:")[1].split()[0] for t in texts) == ["done", "open"]


def test_vdirsyncer_date_range(seeded, tmp_path):
    local = tmp_path / "local"
    local.mkdir()
    cfg = tmp_path / "config"
    cfg.write_text(VDIRSYNCER_CONFIG.format(status=tmp_path / "status", local=local,
                                            kind="caldav", url=seeded.url + WORK, ext=".ics")
                   + 'start_date = "datetime(2030, 6, 10)"\n'
                   + 'end_date = "datetime(2030, 6, 12)"\n')
    for args in (["discover"], ["sync"]):
        out = subprocess.run(["vdirsyncer", "-c", str(cfg)] + args, capture_output=True,
                             text=True, timeout=120)
        assert out.returncode == 0, out.stdout + out.stderr
    texts = [p.read_text() for p in local.rglob("*.ics")]
    assert sorted(t.split("UID:")[1].split()[0] for t in texts) == ["conf", "meeting", "priv"]


def test_addressbook_query(server):
    cards = {"ada.vcf": "FN:Ada Lovelace\r\nEMAIL;TYPE=work:ada@example.org",
             "bob.vcf": "FN:Bob Builder\r\nitem1.EMAIL:bob@example.net",
             "cyd.vcf": "FN:Cyd\r\nNICKNAME:cee"}
    for name, lines in cards.items():
        text = f"BEGIN:VCARD\r\nVERSION:3.0\r\nUID:{name}\r\n{lines}\r\nEND:VCARD\r\n"
        server.request("PUT", BOOK + name, status=201, data=text.encode(),
                       headers={"Content-Type": "text/vcard"})

    def query(filter_xml, data="<card:address-data/>"):
        body = ('<card:addressbook-query xmlns:d="DAV:" xmlns:card="urn:ietf:params:xml:ns:carddav">'
                f"<d:prop><d:getetag/>{data}</d:prop>{filter_xml}</card:addressbook-query>")
        tree = ET.fromstring(report(server, BOOK, body, auth=BOB).content)
        return {r.find("d:href", NS).text.rsplit("/", 1)[1]:
                r.find(".//card:address-data", NS) for r in tree.findall("d:response", NS)}

    emails = query('<card:filter><card:prop-filter name="EMAIL"><card:text-match '
                   'match-type="ends-with">.net</card:text-match></card:prop-filter></card:filter>')
    assert list(emails) == ["bob.vcf"]
    assert sorted(query('<card:filter><card:prop-filter name="EMAIL"><card:is-not-defined/>'
                        '</card:prop-filter><card:prop-filter name="FN"><card:text-match>ada'
                        '</card:text-match></card:prop-filter></card:filter>')) == ["ada.vcf",
                                                                                    "cyd.vcf"]
    selected = query('<card:filter><card:prop-filter name="FN"><card:text-match>lovelace'
                     '</card:text-match></card:prop-filter></card:filter>',
                     '<card:address-data><card:prop name="EMAIL"/></card:address-data>')
    assert selected["ada.vcf"].text == ("BEGIN:VCARD\r\nVERSION:3.0\r\n"
                                        "EMAIL;TYPE=work:ada@example.org\r\nEND:VCARD\r\n")


def query(filter_xml, data=""):
    return ('<c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop>'
            f'<d:getetag/>{data}</d:prop><c:filter><c:comp-filter name="VCALENDAR">'
            f'<c:comp-filter name="VEVENT">{filter_xml}</c:comp-filter></c:comp-filter></c:filter>'
            '</c:calendar-query>')


def test_costly_reports_stop_short_and_say_so(server):
    """Open-ended minutely rules, a century of daily events expanded and a long text-match
    each run out of the request's work budget: the answer is a 207 whose last response, for the
    collection, is a 507 naming DAV:number-of-matches-within-limits and what ran out."""
    for i in range(6):
        server.request("PUT", f"{WORK}minutely{i}.ics", status=201, headers={
            "Content-Type": "text/calendar"}, data=item(
                "VEVENT", f"minutely{i}", "DTSTART:20240101T000000Z", "DTEND:20240101T000030Z",
                "RRULE:FREQ=MINUTELY", f"SUMMARY:tick {i}").encode())
    for i in range(8):
        server.request("PUT", f"{WORK}daily{i}.ics", status=201, headers={
            "Content-Type": "text/calendar"}, data=item(
                "VEVENT", f"daily{i}", "DTSTART:20000101T090000Z", "DTEND:20000101T100000Z",
                "RRULE:FREQ=DAILY", f"SUMMARY:stand-up {i}").encode())
    one_day = '<c:time-range start="20300101T000000Z" end="20300102T000000Z"/>'
    century = '<c:time-range start="20000101T000000Z" end="21000101T000000Z"/>'
    expand = ('<c:calendar-data><c:expand start="20000101T000000Z" end="21000101T000000Z"/>'
              '</c:calendar-data>')
    needle = "x" * 6_000_000
    cases = [
        (query(one_day), "recurrence instances"),
        (query(century, expand), "bytes of expanded data"),
        (query(f'<c:prop-filter name="SUMMARY"><c:text-match>{needle}</c:text-match>'
               '</c:prop-filter>'), "bytes of text compared"),
    ]
    for body, spent in cases:
        tree = ET.fromstring(report(server, WORK, body).content)
        last = tree.findall("d:response", NS)[-1]
        assert last.find("d:href", NS).text == WORK
        assert "507" in last.find("d:status", NS).text
        assert last.find("d:error/d:number-of-matches-within-limits", NS) is not None
        assert spent in last.find("d:responsedescription", NS).text

    # Free-busy still answers: a costly event is busy in the instances that were walked.
    r = report(server, WORK, '<c:free-busy-query xmlns:c="urn:ietf:params:xml:ns:caldav">'
               '<c:time-range start="20240101T000000Z" end="20240101T000200Z"/>'
               '</c:free-busy-query>', status=200)
    assert "FREEBUSY;FBTYPE=BUSY:20240101T000000Z/20240101T000030Z,20240101T000100Z/" in r.text


def test_date_time_limits_are_advertised_and_kept(server):
    tree = ET.fromstring(server.request(
        "PROPFIND", WORK, status=207, headers={"Depth": "0", "Content-Type": "application/xml"},
        data=b'<d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop>'
             b'<c:min-date-time/><c:max-date-time/><c:max-instances/></d:prop></d:propfind>'
    ).content)
    assert tree.find(".//c:min-date-time", NS).text == "19000101T000000Z"
    assert tree.find(".//c:max-date-time", NS).text == "21000101T000000Z"
    assert tree.find(".//c:max-instances", NS).text == "100000"
    for range_xml, condition in [
            ('<c:time-range start="18991231T000000Z"/>', "min-date-time"),
            ('<c:time-range start="20300101T000000Z" end="21000102T000000Z"/>', "max-date-time")]:
        r = report(server, WORK, query(range_xml), status=403)
        assert ET.fromstring(r.content).find(f"c:{condition}", NS) is not None, r.text


# A daily stand-up (six days from 10 June 2035, 09:00-10:00 UTC) moved from the 12th on by a week
# and two hours, lasting 90 minutes; the 14th moved on its own. Instances by hand: the 13th and 15th
# now start on the 20th and 22nd at 11:00; the 14th stays where its own override put it.
MOVED_SERIES = "\r\n".join([
    "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e//EN",
    "BEGIN:VEVENT", "UID:standup", "DTSTAMP:20260101T000000Z", "DTSTART:20350610T090000Z",
    "DTEND:20350610T100000Z", "RRULE:FREQ=DAILY;COUNT=6", "SUMMARY:Standup", "END:VEVENT",
    "BEGIN:VEVENT", "UID:standup", "DTSTAMP:20260101T000000Z",
    "RECURRENCE-ID;RANGE=THISANDFUTURE:20350612T090000Z", "DTSTART:20350619T110000Z",
    "DTEND:20350619T123000Z", "SUMMARY:Standup", "END:VEVENT",
    "BEGIN:VEVENT", "UID:standup", "DTSTAMP:20260101T000000Z", "RECURRENCE-ID:20350614T090000Z",
    "DTSTART:20350614T150000Z", "DTEND:20350614T160000Z", "SUMMARY:Standup", "END:VEVENT",
    "END:VCALENDAR", ""])


def test_a_range_override_moves_the_later_instances(server):
    server.request("PUT", WORK + "standup.ics", status=201, data=MOVED_SERIES.encode(),
                   headers={"Content-Type": "text/calendar"})

    def instances(start, end):
        body = ('<c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop>'
                f'<c:calendar-data><c:expand start="{start}" end="{end}"/></c:calendar-data>'
                '</d:prop><c:filter><c:comp-filter name="VCALENDAR"><c:comp-filter name="VEVENT">'
                f'<c:time-range start="{start}" end="{end}"/></c:comp-filter></c:comp-filter>'
                '</c:filter></c:calendar-query>')
        r = server.request("REPORT", WORK, status=207, data=body.encode(), headers={"Depth": "1"})
        out = []
        for data in ET.fromstring(r.content).iter(f"{{{NS['c']}}}calendar-data"):
            for block in data.text.split("BEGIN:VEVENT")[1:]:
                fields = {}
                for line in block.splitlines():
                    name, _, value = line.partition(":")
                    fields[name.split(";")[0]] = value
                out.append((fields["RECURRENCE-ID"], fields["DTSTART"], fields["DTEND"]))
        return sorted(out)

    # After the series' own last end and its margin in the index: only the moved instances.
    assert instances("20350620T000000Z", "20350623T000000Z") == [
        ("20350613T090000Z", "20350620T110000Z", "20350620T123000Z"),
        ("20350615T090000Z", "20350622T110000Z", "20350622T123000Z"),
    ]
    # The original slots of the 13th and 15th are empty.
    assert instances("20350613T000000Z", "20350614T000000Z") == []
