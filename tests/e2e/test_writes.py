"""Writes answered the way CalDAV/CardDAV clients expect, and no component type past the privacy
filter: PUT preconditions, 201/204, repaired DTSTAMP, privileges, PROPPATCH, principal members."""
import xml.etree.ElementTree as ET

import caldav
import pytest
from caldav.elements.base import BaseElement

from conftest import psql

NS = {"d": "DAV:", "c": "urn:ietf:params:xml:ns:caldav", "card": "urn:ietf:params:xml:ns:carddav"}
CAL = {"Content-Type": "text/calendar; charset=utf-8"}
VCF = {"Content-Type": "text/vcard; charset=utf-8"}
WORK = "/alice/calendars/work/"
BOOK = "/alice/addressbooks/contacts/"
BOB = ("bob", "bob-pw")
CAROL = ("carol", "carol-pw")


def vcal(*components):
    return "\r\n".join(["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e//EN", *components,
                        "END:VCALENDAR", ""])


def comp(kind, uid, *extra, stamp=True):
    lines = [f"BEGIN:{kind}", f"UID:{uid}"]
    if stamp:
        lines.append("DTSTAMP:20260101T000000Z")
    return "\r\n".join(lines + ["DTSTART:20300101T100000Z", *extra, f"END:{kind}"])


def card(uid, name="Ada"):
    return f"BEGIN:VCARD\r\nVERSION:3.0\r\nUID:{uid}\r\nFN:{name}\r\nN:{name};;;;\r\nEND:VCARD\r\n"


def error_element(r):
    """The condition element of a DAV:error body, as "{ns}name", and its href text."""
    root = ET.fromstring(r.content)
    assert root.tag == "{DAV:}error", r.text
    first = list(root)[0]
    href = first.find("d:href", NS)
    return first.tag, href.text if href is not None else None


# RFC 4791 5.3.2.1 and RFC 6352 6.3.2.1: each refusal answers 403 naming its precondition.
PRECONDITIONS = [
    ("freebusy", WORK, CAL, vcal(comp("VFREEBUSY", "f")),
     "{urn:ietf:params:xml:ns:caldav}supported-calendar-component"),
    ("timezone only", WORK, CAL, vcal("BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nEND:VTIMEZONE"),
     "{urn:ietf:params:xml:ns:caldav}supported-calendar-component"),
    ("event and task", WORK, CAL, vcal(comp("VEVENT", "m"), comp("VTODO", "m")),
     "{urn:ietf:params:xml:ns:caldav}valid-calendar-object-resource"),
    ("two uids", WORK, CAL, vcal(comp("VEVENT", "m1"), comp("VEVENT", "m2")),
     "{urn:ietf:params:xml:ns:caldav}valid-calendar-object-resource"),
    ("malformed", WORK, CAL, "BEGIN:VCALENDAR\r\nnonsense\r\n",
     "{urn:ietf:params:xml:ns:caldav}valid-calendar-data"),
    ("dtend with duration", WORK, CAL,
     vcal(comp("VEVENT", "d", "DTEND:20300101T110000Z", "DURATION:PT1H")),
     "{urn:ietf:params:xml:ns:caldav}valid-calendar-data"),
    ("calendar as json", WORK, {"Content-Type": "application/json"}, vcal(comp("VEVENT", "x")),
     "{urn:ietf:params:xml:ns:caldav}supported-calendar-data"),
    ("card without version", BOOK, VCF, "BEGIN:VCARD\r\nFN:x\r\nEND:VCARD\r\n",
     "{urn:ietf:params:xml:ns:carddav}valid-address-data"),
    ("card as calendar", BOOK, CAL, card("c"), "{urn:ietf:params:xml:ns:carddav}supported-address-data"),
    ("two cards", BOOK, VCF, card("c1") + card("c2"), "{urn:ietf:params:xml:ns:carddav}valid-address-data"),
]


@pytest.mark.parametrize("name,collection,headers,body,condition", PRECONDITIONS,
                         ids=[p[0] for p in PRECONDITIONS])
def test_put_preconditions(server, name, collection, headers, body, condition):
    r = server.request("PUT", collection + "new", status=403, data=body.encode(), headers=headers)
    assert error_element(r) == (condition, None)
    assert ET.fromstring(r.content).find("d:responsedescription", NS).text
    assert psql("SELECT count(*) FROM calendar_objects").strip() == "0"
    assert psql("SELECT count(*) FROM addressbook_objects").strip() == "0"


STORED_EVENT = ("BEGIN:VCALENDAR\r\nPRODID:-//e2e//EN\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\n"
                "DTSTAMP:20260101T000000Z\r\nDTSTART;TZID=Europe/Berlin:20300101T100000\r\n"
                "SUMMARY:Tea\r\nUID:tagged\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
STORED_CARD = ("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada\r\nN:Lovelace;Ada;;;\r\n"
               "TEL;TYPE=WORK:+1 555\r\nUID:tagged\r\nEND:VCARD\r\n")


def swap_lines(text, a, b):
    lines = text.split("\r\n")
    i, j = lines.index(a), lines.index(b)
    lines[i], lines[j] = lines[j], lines[i]
    return "\r\n".join(lines)


# RFC 4791 5.3.4, RFC 6352 6.3.2.3: a PUT answers a strong ETag only when the stored text is the
# body byte for byte; otherwise none, and the client fetches what was stored.
ETAG_TRUTH = [
    ("event as stored", WORK + "t.ics", CAL, STORED_EVENT, True),
    ("event properties reordered", WORK + "t.ics", CAL,
     swap_lines(STORED_EVENT, "SUMMARY:Tea", "UID:tagged"), False),
    ("event parameter name in lower case", WORK + "t.ics", CAL,
     STORED_EVENT.replace("DTSTART;TZID=", "DTSTART;tzid="), False),
    ("event with an iTIP method", WORK + "t.ics", CAL,
     STORED_EVENT.replace("VERSION:2.0\r\n", "VERSION:2.0\r\nMETHOD:REQUEST\r\n"), False),
    ("event without DTSTAMP", WORK + "t.ics", CAL,
     STORED_EVENT.replace("DTSTAMP:20260101T000000Z\r\n", ""), False),
    ("card as stored", BOOK + "t.vcf", VCF, STORED_CARD, True),
    ("card properties reordered", BOOK + "t.vcf", VCF,
     swap_lines(STORED_CARD, "FN:Ada", "N:Lovelace;Ada;;;"), False),
    ("card group in lower case", BOOK + "t.vcf", VCF,
     STORED_CARD.replace("TEL;", "item1.TEL;"), False),
    ("card bare parameter", BOOK + "t.vcf", VCF, STORED_CARD.replace("TYPE=WORK", "WORK"), False),
]


@pytest.mark.parametrize("name,path,headers,body,kept", ETAG_TRUTH, ids=[c[0] for c in ETAG_TRUTH])
def test_put_tags_only_bodies_stored_byte_for_byte(server, name, path, headers, body, kept):
    put = server.request("PUT", path, status=201, data=body.encode(), headers=headers)
    got = server.request("GET", path, status=200)
    assert (got.text == body) == kept
    if kept:
        assert put.headers["ETag"] == got.headers["ETag"]
    else:
        assert "ETag" not in put.headers
    # A second PUT of what was stored is answered with the tag of those bytes.
    again = server.request("PUT", path, status=204, data=got.content, headers=headers)
    assert again.headers["ETag"] == got.headers["ETag"]


def test_uid_conflicts_name_the_holder_and_201_then_204(server):
    event = vcal(comp("VEVENT", "same"))
    first = server.request("PUT", WORK + "a.ics", status=201, data=event.encode(), headers=CAL)
    assert first.headers["Location"] == WORK + "a.ics"
    server.request("PUT", WORK + "a.ics", status=204, data=event.encode(), headers=CAL)
    r = server.request("PUT", WORK + "b.ics", status=403, data=event.encode(), headers=CAL)
    assert error_element(r) == ("{urn:ietf:params:xml:ns:caldav}no-uid-conflict", WORK + "a.ics")
    # The same UID in another calendar is another resource.
    server.request("PUT", "/alice/calendars/home/a.ics", status=201, data=event.encode(), headers=CAL)

    server.request("PUT", BOOK + "a.vcf", status=201, data=card("ada").encode(), headers=VCF)
    r = server.request("PUT", BOOK + "b.vcf", status=403, data=card("ada").encode(), headers=VCF)
    assert error_element(r) == ("{urn:ietf:params:xml:ns:carddav}no-uid-conflict", BOOK + "a.vcf")

    # A resource keeps its UID: a replacement with another one is refused and changes nothing.
    zone = "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n" \
           "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE"
    for path, body, ns in [(WORK + "a.ics", vcal(zone, comp("VEVENT", "other")), "caldav"),
                           (BOOK + "a.vcf", card("grace"), "carddav")]:
        before = server.request("GET", path, status=200).text
        r = server.request("PUT", path, status=403, data=body.encode(),
                           headers=CAL if ns == "caldav" else VCF)
        assert error_element(r) == (f"{{urn:ietf:params:xml:ns:{ns}}}no-uid-conflict", path)
        assert server.request("GET", path, status=200).text == before


# vCard 2.1 and 3.0 exports name parameters by their value alone; what they mean is kept.
def test_cards_with_bare_parameters_are_stored_intact(server):
    body = ("BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;Jane\r\nFN:Jane Doe\r\nTEL;WORK;VOICE:+1 555\r\n"
            "ADR;HOME:;;Main St 1;Town;;;\r\nPHOTO;JPEG;BASE64:/9j/4AAQSkZJRg==\r\nUID:bare\r\n"
            "END:VCARD\r\n")
    server.request("PUT", BOOK + "bare.vcf", status=201, data=body.encode(), headers=VCF)
    got = server.request("GET", BOOK + "bare.vcf", status=200).text
    assert "TEL;TYPE=WORK,VOICE:+1 555\r\n" in got
    assert "ADR;TYPE=HOME:;;Main St 1;Town;;;\r\n" in got
    assert "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRg==\r\n" in got


def test_python_caldav_journals(server):
    client = caldav.DAVClient(url=server.url + "/", username="alice", password="alice-pw")
    work = client.calendar(url=server.url + WORK)
    assert "VJOURNAL" in work.get_supported_components()
    work.save_journal(vcal(comp("VJOURNAL", "journal-1", "SUMMARY:Diary", "CLASS:PUBLIC")))
    work.save_journal(vcal(comp("VJOURNAL", "journal-2", "SUMMARY:Second page")))
    journals = work.journals()
    assert sorted(str(j.icalendar_component["UID"]) for j in journals) == ["journal-1", "journal-2"]
    # A reader sees a public journal whole.
    reader = caldav.DAVClient(url=server.url + "/", username="bob", password="bob-pw")
    seen = reader.calendar(url=server.url + WORK).journals()
    assert "Diary" in {str(j.icalendar_component["SUMMARY"]) for j in seen}


def test_python_caldav_stampless_task_repaired(server):
    client = caldav.DAVClient(url=server.url + "/", username="alice", password="alice-pw")
    work = client.calendar(url=server.url + WORK)
    # RFC 4791 5.3.4: the stored text differs from the body, so the answer carries no tag.
    r = server.request("PUT", WORK + "bare.ics", status=201, headers=CAL,
                       data=vcal(comp("VTODO", "bare-1", "SUMMARY:Milk", stamp=False)).encode())
    assert "ETag" not in r.headers
    todo = work.save_todo(vcal(comp("VTODO", "todo-1", "SUMMARY:Buy milk", stamp=False)))
    todo.load()
    assert "DTSTAMP:" in todo.data and "Buy milk" in todo.data
    assert "DTSTAMP:" in server.request("GET", WORK + "bare.ics", status=200).text


# Clients that send no Content-Type are taken at their body's word; a wrong type stays refused.
@pytest.mark.parametrize("path,body,headers,status", [
    (WORK + "n.ics", vcal(comp("VEVENT", "n1")), {}, 201),
    (BOOK + "n.vcf", card("n2"), {}, 201),
    (WORK + "c.ics", card("n3"), {}, 403),
    (WORK + "p.ics", vcal(comp("VEVENT", "n4")), {"Content-Type": "text/plain"}, 403),
], ids=["calendar", "card", "card into a calendar", "declared text/plain"])
def test_put_without_content_type(server, path, body, headers, status):
    server.request("PUT", path, status=status, data=body.encode(), headers=headers)


# RFC 9110 10.2.1: Allow lists only what can succeed there for that user.
@pytest.mark.parametrize("user,path,allow", [
    (("alice", "alice-pw"), WORK, "OPTIONS, GET, HEAD, PROPFIND, REPORT"),
    (("alice", "alice-pw"), WORK + "a.ics", "OPTIONS, GET, HEAD, PROPFIND, REPORT, PUT, DELETE"),
    (BOB, WORK + "a.ics", "OPTIONS, GET, HEAD, PROPFIND, REPORT"),
    (("alice", "alice-pw"), WORK + "new.ics", "OPTIONS, PUT"),
    (BOB, WORK + "new.ics", "OPTIONS"),
    (BOB, BOOK + "new.vcf", "OPTIONS"),
    (("alice", "alice-pw"), "/alice/", "OPTIONS, PROPFIND"),
], ids=["calendar", "owner object", "reader object", "owner new", "reader new", "reader new card",
        "principal"])
def test_allow_lists_what_can_succeed(server, user, path, allow):
    server.request("PUT", WORK + "a.ics", status=201, data=vcal(comp("VEVENT", "a")).encode(),
                   headers=CAL)
    assert server.request("OPTIONS", path, status=200, auth=user).headers["Allow"] == allow


PRIVILEGES = """<d:propfind xmlns:d="DAV:"><d:prop><d:current-user-privilege-set/></d:prop>
</d:propfind>"""


class CurrentUserPrivilegeSet(BaseElement):
    tag = "{DAV:}current-user-privilege-set"


def privileges(server, path, auth):
    r = server.request("PROPFIND", path, status=207, auth=auth, data=PRIVILEGES,
                       headers={"Depth": "0"})
    found = ET.fromstring(r.content).find(".//d:current-user-privilege-set", NS)
    return {p[0].tag.split("}")[1] for p in found.findall("d:privilege", NS)}


# RFC 3744 5.4: write privileges only where the user may write.
@pytest.mark.parametrize("user,path,writable", [
    ("alice", WORK, True),                           # owner
    ("carol", WORK, True),                           # read-write grant
    ("bob", WORK, False),                            # read grant
    ("bob", "/bob/calendars/team/", True),           # own calendar
    ("alice", "/bob/calendars/team/", True),         # read-write through a group
    ("alice", "/alice/calendars/everything/", False),  # aggregates are read-only
    ("bob", "/alice/calendars/everything/", False),
    ("alice", BOOK, True),
    ("bob", BOOK, False),
    ("alice", "/alice/", False),                     # collections come from the configuration
    ("alice", "/alice/calendars/", False),
])
def test_privileges_tell_the_truth(server, user, path, writable):
    got = privileges(server, path, (user, user + "-pw"))
    assert "read" in got
    assert ("write" in got) == writable, got


def test_reader_sees_read_only_through_python_caldav_and_on_objects(server):
    server.request("PUT", WORK + "e.ics", status=201, data=vcal(comp("VEVENT", "e")).encode(),
                   headers=CAL)
    assert privileges(server, WORK + "e.ics", BOB) == {"read"}
    assert "write" in privileges(server, WORK + "e.ics", CAROL)
    client = caldav.DAVClient(url=server.url + "/", username="bob", password="bob-pw")
    work = client.calendar(url=server.url + WORK)
    props = work.get_properties([CurrentUserPrivilegeSet()], parse_props=False)
    found = props[CurrentUserPrivilegeSet.tag]
    assert [p[0].tag for p in found] == ["{DAV:}read"]


def test_proppatch_answers_207_with_403_per_property(server):
    body = ('<d:propertyupdate xmlns:d="DAV:" xmlns:a="http://apple.com/ns/ical/">'
            "<d:set><d:prop><d:displayname>Renamed</d:displayname>"
            "<a:calendar-color>#00FF00</a:calendar-color><d:getetag>x</d:getetag></d:prop></d:set>"
            "</d:propertyupdate>")
    r = server.request("PROPPATCH", WORK, status=207, data=body,
                       headers={"Content-Type": "application/xml"})
    stats = ET.fromstring(r.content).findall(".//d:propstat", NS)
    by_status = {}
    for st in stats:
        names = [p.tag for p in st.find("d:prop", NS)]
        assert st.find("d:status", NS).text == "HTTP/1.1 403 Forbidden"
        protected = st.find("d:error/d:cannot-modify-protected-property", NS) is not None
        by_status[protected] = names
    assert by_status[True] == ["{DAV:}getetag"]
    assert by_status[False] == ["{DAV:}displayname", "{http://apple.com/ns/ical/}calendar-color"]
    # Nothing changed.
    r = server.request("PROPFIND", WORK, status=207, headers={"Depth": "0"},
                       data='<d:propfind xmlns:d="DAV:"><d:prop><d:displayname/></d:prop></d:propfind>')
    assert ">work<" in r.text


def test_principal_depth_1_lists_both_homes(server):
    r = server.request("PROPFIND", "/alice/", status=207, headers={"Depth": "1"},
                       data='<d:propfind xmlns:d="DAV:"><d:prop><d:resourcetype/></d:prop></d:propfind>')
    hrefs = [h.text for h in ET.fromstring(r.content).findall("d:response/d:href", NS)]
    assert hrefs == ["/alice/", "/alice/calendars/", "/alice/addressbooks/"]


JOURNAL_ROW = vcal("BEGIN:VJOURNAL", "UID:journal-x", "DTSTAMP:20260101T000000Z",
                   "DTSTART:20300101", "CLASS:PRIVATE", "SUMMARY:secret diary", "END:VJOURNAL")
CONFIDENTIAL_JOURNAL_ROW = vcal("BEGIN:VJOURNAL", "UID:journal-y", "DTSTAMP:20260101T000000Z",
                                "DTSTART:20300101", "CLASS:CONFIDENTIAL", "SUMMARY:hidden title",
                                "DESCRIPTION:hidden text", "END:VJOURNAL")


PUBLIC_JOURNAL = vcal("BEGIN:VJOURNAL", "UID:journal-z", "DTSTAMP:20260101T000000Z",
                      "DTSTART:20300101", "CLASS:PUBLIC", "SUMMARY:open diary", "END:VJOURNAL")


@pytest.mark.parametrize("stored", ["by PUT", "as rows written by other means"])
def test_journals_pass_the_privacy_filter_like_events(server, stored):
    """Journals are judged by their class on every path a reader has, however they were stored."""
    for name, text in (("j.ics", JOURNAL_ROW), ("k.ics", CONFIDENTIAL_JOURNAL_ROW),
                       ("l.ics", PUBLIC_JOURNAL)):
        if stored == "by PUT":
            server.request("PUT", WORK + name, status=201, data=text.encode(), headers=CAL)
        else:
            psql("INSERT INTO calendar_objects (calendar_id, path, data, etag) SELECT id, "
                 f"'{WORK}{name}', $${text}$$, '\"e-{name}\"' FROM calendars WHERE path = '{WORK}'")
    # The owner sees both whole.
    assert "secret diary" in server.request("GET", WORK + "j.ics", status=200).text

    # A reader: the private journal is missing everywhere, the confidential one redacted.
    r = server.request("GET", WORK + "j.ics", auth=BOB, status=404)
    assert r.text == "404 Not Found: calendar object not found\n"
    k = server.request("GET", WORK + "k.ics", auth=BOB, status=200).text
    assert "hidden" not in k and "SUMMARY:Busy" in k
    multiget = ('<c:calendar-multiget xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">'
                f"<d:prop><d:getetag/><c:calendar-data/></d:prop><d:href>{WORK}j.ics</d:href>"
                f"<d:href>{WORK}k.ics</d:href><d:href>{WORK}l.ics</d:href></c:calendar-multiget>")
    query = ('<c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">'
             "<d:prop><c:calendar-data/></d:prop><c:filter><c:comp-filter name=\"VCALENDAR\"/>"
             "</c:filter></c:calendar-query>")
    journals = ('<c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">'
                "<d:prop><c:calendar-data/></d:prop><c:filter><c:comp-filter name=\"VCALENDAR\">"
                '<c:comp-filter name="VJOURNAL"><c:time-range start="20300101T000000Z" '
                'end="20300102T000000Z"/></c:comp-filter></c:comp-filter></c:filter>'
                "</c:calendar-query>")
    listing = '<d:propfind xmlns:d="DAV:"><d:prop><d:getetag/></d:prop></d:propfind>'
    sync = ('<d:sync-collection xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">'
            "<d:sync-token/><d:sync-level>1</d:sync-level><d:prop><d:getetag/><c:calendar-data/>"
            "</d:prop></d:sync-collection>")
    paths = [("REPORT", WORK, multiget), ("REPORT", WORK, query), ("REPORT", WORK, journals),
             ("PROPFIND", WORK, listing), ("REPORT", "/alice/calendars/everything/", query)]
    # Rows written behind the server's back get their change records at the next start.
    if stored == "by PUT":
        paths.append(("REPORT", WORK, sync))
    for method, path, body in paths:
        text = server.request(method, path, auth=BOB, status=207, data=body,
                              headers={"Depth": "1"}).text
        assert "secret diary" not in text and "hidden" not in text, (method, path, text)
        # The members answered with properties; a hidden one is at most a 404 (in a multiget).
        hrefs = [r.find("d:href", NS).text for r in ET.fromstring(text.encode()).iter("{DAV:}response")
                 if r.find("d:propstat", NS) is not None]
        assert not any(h.endswith("j.ics") for h in hrefs), (method, path, body, hrefs)
        assert any(h.endswith("k.ics") for h in hrefs), (method, path, body, hrefs)
        assert any(h.endswith("l.ics") for h in hrefs), (method, path, body, hrefs)
        if "calendar-data" in body:
            assert "open diary" in text and "SUMMARY:Busy" in text, (method, path, text)
    # The owner's journal query finds all three.
    owner = server.request("REPORT", WORK, status=207, data=journals, headers={"Depth": "1"}).text
    assert "secret diary" in owner and "hidden title" in owner and "open diary" in owner
    # Public feeds carry events and tasks only.
    feed = server.request("GET", "/public/alice/work.ics", auth=None, status=200).text
    assert "VJOURNAL" not in feed and "diary" not in feed and "hidden" not in feed
