"""Request sequences that common CalDAV/CardDAV clients send, against the real binary."""
import xml.etree.ElementTree as ET

import pytest

NS = {"d": "DAV:", "c": "urn:ietf:params:xml:ns:caldav", "card": "urn:ietf:params:xml:ns:carddav",
      "ical": "http://apple.com/ns/ical/", "cs": "http://calendarserver.org/ns/"}
DECL = " ".join(f'xmlns:{k}="{v}"' for k, v in NS.items())
WORK = "/alice/calendars/work/"
BOOK = "/alice/addressbooks/contacts/"
OK = "HTTP/1.1 200 OK"
MISSING = "HTTP/1.1 404 Not Found"


def propfind(props):
    return f'<?xml version="1.0" encoding="UTF-8"?><d:propfind {DECL}><d:prop>{props}</d:prop></d:propfind>'


def multiget(hrefs, report="c:calendar-multiget", data="c:calendar-data"):
    hs = "".join(f"<d:href>{h}</d:href>" for h in hrefs)
    return f"<{report} {DECL}><d:prop><d:getetag/><{data}/></d:prop>{hs}</{report}>"


def lines(*ls, nl="\r\n"):
    return nl.join(ls + ("",))


def event(uid, *extra, nl="\r\n"):
    return lines("BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e//EN", "BEGIN:VEVENT", f"UID:{uid}",
                 "DTSTAMP:20260101T000000Z", "DTSTART:20300101T100000Z",
                 "DTEND:20300101T110000Z", *extra, "END:VEVENT", "END:VCALENDAR", nl=nl)


# An event as a desktop calendar writes it: own VTIMEZONE, an alarm, UTF-8 and a folded line.
ZONED = lines(
    "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//desktop//EN", "CALSCALE:GREGORIAN",
    "BEGIN:VTIMEZONE", "TZID:Europe/Berlin", "BEGIN:DAYLIGHT", "TZOFFSETFROM:+0100",
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "DTSTART:19810329T020000", "TZNAME:CEST",
    "TZOFFSETTO:+0200", "END:DAYLIGHT", "BEGIN:STANDARD", "TZOFFSETFROM:+0200",
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU", "DTSTART:19961027T030000", "TZNAME:CET",
    "TZOFFSETTO:+0100", "END:STANDARD", "END:VTIMEZONE", "BEGIN:VEVENT", "UID:zoned",
    "DTSTAMP:20260101T000000Z", "DTSTART;TZID=Europe/Berlin:20300101T100000",
    "DTEND;TZID=Europe/Berlin:20300101T110000",
    "SUMMARY:Grüße aus Köln – 日本語 and a summary long enough that the client folds",
    " it onto a second line", "BEGIN:VALARM", "ACTION:DISPLAY", "TRIGGER:-PT15M",
    "DESCRIPTION:Reminder", "END:VALARM", "END:VEVENT", "END:VCALENDAR")

# A vCard 3.0 as a phone's contacts app writes it: grouped properties with labels, binary photo.
APPLE_CARD = lines(
    "BEGIN:VCARD", "VERSION:3.0", "PRODID:-//phone//EN", "N:Doe;Jane;;;", "FN:Jane Doe",
    "item1.EMAIL;type=INTERNET;type=pref:jane@example.com", "item1.X-ABLabel:_$!<Other>!$_",
    "PHOTO;ENCODING=b;TYPE=PNG:iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk",
    " +M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "UID:jane", "END:VCARD")

CAL = {"Content-Type": "text/calendar; charset=utf-8; component=VEVENT"}
VCF = {"Content-Type": "text/vcard; charset=utf-8"}
XML = {"Content-Type": "application/xml; charset=utf-8"}

SYNC = f"<d:sync-collection {DECL}><d:sync-token/><d:sync-level>1</d:sync-level><d:prop><d:getetag/></d:prop></d:sync-collection>"
SEARCH = (f"<d:principal-property-search {DECL}><d:property-search><d:prop><d:displayname/></d:prop>"
          "<d:match>a</d:match></d:property-search><d:prop><d:displayname/></d:prop></d:principal-property-search>")
EXPAND = (f'<d:expand-property {DECL}><d:property name="calendar-proxy-write-for" '
          'namespace="http://calendarserver.org/ns/"/></d:expand-property>')
QUERY = (f'<c:calendar-query {DECL}><d:prop><d:getetag/></d:prop><c:filter><c:comp-filter name="VCALENDAR">'
         '<c:comp-filter name="VEVENT"><c:time-range start="20300101T000000Z" end="20300102T000000Z"/>'
         "</c:comp-filter></c:comp-filter></c:filter></c:calendar-query>")
FREEBUSY = (f'<c:free-busy-query {DECL}><c:time-range start="20300101T000000Z" '
            'end="20300102T000000Z"/></c:free-busy-query>')
CAL_PROPS = propfind("<cs:getctag/><d:sync-token/><d:supported-report-set/><d:current-user-privilege-set/>"
                     "<d:resourcetype/><d:displayname/><ical:calendar-color/><cs:source/>")
PRINCIPAL_PROPS = propfind("<c:calendar-user-address-set/><d:principal-collection-set/><cs:email-address-set/>"
                           "<c:schedule-inbox-URL/><c:calendar-home-set/><card:addressbook-home-set/>")


def qn(name):
    prefix, local = name.split(":")
    return f"{{{NS[prefix]}}}{local}"


def props_of(body, href):
    """{property tag: status} of the response for `href`; fails on malformed XML."""
    tree = ET.fromstring(body)
    assert tree.tag == qn("d:multistatus")
    for resp in tree.findall("d:response", NS):
        if resp.find("d:href", NS).text == href:
            return {p.tag: ps.find("d:status", NS).text
                    for ps in resp.findall("d:propstat", NS) for p in ps.find("d:prop", NS)}
    pytest.fail(f"no response for {href} in {body!r}")


def seed(server):
    server.request("PUT", WORK + "one.ics", status=201, data=event("one").encode(), headers=CAL)
    server.request("PUT", WORK + "my%20event%40home.ics", status=201,
                   data=event("spaced").encode(), headers=CAL)
    server.request("PUT", BOOK + "jane.vcf", status=201, data=APPLE_CARD.encode(), headers=VCF)


# (name, method, path, headers, body, status, {href: {property: status}})
CASES = [
    ("CalendarDepth0", "PROPFIND", WORK, {"Depth": "0", **XML}, CAL_PROPS, 207,
     {WORK: {"cs:getctag": OK, "d:supported-report-set": OK, "d:current-user-privilege-set": OK,
             "d:resourcetype": OK, "d:displayname": OK, "ical:calendar-color": OK,
             "d:sync-token": OK, "cs:source": MISSING}}),
    ("BriefAndPreferMinimal", "PROPFIND", WORK,
     {"Depth": "0", "Brief": "t", "Prefer": "return=minimal", **XML}, CAL_PROPS, 207,
     {WORK: {"cs:getctag": OK, "ical:calendar-color": OK}}),
    ("NoBodyNoDepth", "PROPFIND", WORK, {}, None, 207,
     {WORK: {"d:resourcetype": OK, "cs:getctag": OK}, WORK + "one.ics": {"d:getetag": OK}}),
    ("PrincipalUnknownPropsAre404", "PROPFIND", "/alice/", {"Depth": "0", **XML}, PRINCIPAL_PROPS,
     207, {"/alice/": {"c:calendar-user-address-set": OK, "c:calendar-home-set": OK,
                       "card:addressbook-home-set": OK, "d:principal-collection-set": OK,
                       "cs:email-address-set": MISSING, "c:schedule-inbox-URL": OK}}),
    ("AddressBookDepth1", "PROPFIND", BOOK, {"Depth": "1", **XML},
     propfind("<d:getetag/><d:getcontenttype/><cs:getctag/>"), 207,
     {BOOK + "jane.vcf": {"d:getetag": OK, "d:getcontenttype": OK}}),
    ("SyncCollection", "REPORT", WORK, {"Depth": "0", **XML}, SYNC, 207,
     {WORK + "one.ics": {"d:getetag": OK}, WORK + "my%20event@home.ics": {"d:getetag": OK}}),
    ("SyncCollectionOnBook", "REPORT", BOOK, {"Depth": "0", **XML}, SYNC, 207,
     {BOOK + "jane.vcf": {"d:getetag": OK}}),
    # A principal holds no principals; its collection is searched (test_principal_search.py).
    ("PrincipalSearchBelowThePrincipal", "REPORT", "/alice/", {"Depth": "0", **XML}, SEARCH, 207,
     None),
    ("ExpandPropertyRefused", "REPORT", "/alice/", {"Depth": "0", **XML}, EXPAND, 403, None),
    ("QueryInTheEventsDay", "REPORT", WORK, {"Depth": "1", **XML}, QUERY, 207,
     {WORK + "one.ics": {"d:getetag": OK}, WORK + "my%20event@home.ics": {"d:getetag": OK}}),
    ("MultigetAbsoluteAndEncodedHrefs", "REPORT", WORK, {"Depth": "1", **XML},
     multiget(["http://127.0.0.1" + WORK + "one.ics", WORK + "my%20event%40home.ics"]), 207,
     {WORK + "one.ics": {"d:getetag": OK, "c:calendar-data": OK},
      WORK + "my%20event@home.ics": {"d:getetag": OK, "c:calendar-data": OK}}),
    ("AddressbookMultiget", "REPORT", BOOK, {"Depth": "1", **XML},
     multiget([BOOK + "jane.vcf"], "card:addressbook-multiget", "card:address-data"), 207,
     {BOOK + "jane.vcf": {"d:getetag": OK, "card:address-data": OK}}),
    ("MkcalendarWithBody", "MKCALENDAR", "/alice/calendars/new/", XML,
     f"<c:mkcalendar {DECL}><d:set><d:prop><d:displayname>New</d:displayname></d:prop></d:set></c:mkcalendar>",
     403, None),
    ("PutLfLineEnds", "PUT", WORK + "lf.ics", CAL, event("lf", nl="\n"), 201, None),
    ("PutLatin1Body", "PUT", WORK + "latin1.ics", CAL,
     event("latin1", "SUMMARY:Caf\xe9").encode("latin-1"), 400, None),
    ("PutNulInBody", "PUT", WORK + "nul.ics", CAL, event("nul", "SUMMARY:a\0b"), 400, None),
    ("PutLatin1Card", "PUT", BOOK + "latin1.vcf", VCF,
     lines("BEGIN:VCARD", "VERSION:3.0", "UID:l", "FN:Jos\xe9", "END:VCARD").encode("latin-1"), 400,
     None),
    ("PathNotUtf8", "GET", WORK + "%FF.ics", {}, None, 400, None),
    ("PutPathNotUtf8", "PUT", WORK + "%FF.ics", CAL, event("ff"), 400, None),
    ("PropfindPathNotUtf8", "PROPFIND", "/alice/calendars/%FF/", {"Depth": "1"}, None, 400, None),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_client_requests(server, case):
    _, method, path, headers, body, status, expect = case
    seed(server)
    data = body.encode() if isinstance(body, str) else body
    r = server.request(method, path, status=status, headers=headers, data=data)
    if status == 403 and method == "REPORT":
        assert ET.fromstring(r.content).find("d:supported-report", NS) is not None
    for href, want in (expect or {}).items():
        got = props_of(r.content, href)
        for name, st in want.items():
            assert got.get(qn(name)) == st, (href, name, r.text)


def test_clients_only_see_the_reports_that_are_answered(server):
    seed(server)
    for path in (WORK, BOOK):
        r = server.request("PROPFIND", path, status=207, headers={"Depth": "0", **XML},
                           data=propfind("<d:supported-report-set/>"))
        reports = {rep[0].tag for rep in ET.fromstring(r.content).iter(qn("d:report"))}
        assert reports, r.text
        assert qn("d:sync-collection") in reports
        for report in reports:
            name = report.split("}")[1]
            if name == "sync-collection":
                server.request("REPORT", path, status=207, headers=XML, data=SYNC)
                continue
            if name == "free-busy-query":
                server.request("REPORT", path, status=200, headers=XML, data=FREEBUSY)
                continue
            prefix = "c" if "caldav" in report else "card"
            body = multiget([]) if "multiget" in name else None
            if body is None:
                body = f"<{prefix}:{name} {DECL}><d:prop><d:getetag/></d:prop></{prefix}:{name}>"
            else:
                body = body.replace("c:calendar-multiget", f"{prefix}:{name}")
            server.request("REPORT", path, status=207, headers={"Depth": "1", **XML}, data=body)


def test_stored_text_round_trips(server):
    """What a client wrote comes back unchanged in meaning: zones, folded lines, UTF-8, groups."""
    server.request("PUT", WORK + "zoned.ics", status=201, data=ZONED.encode(), headers=CAL)
    got = server.request("GET", WORK + "zoned.ics", status=200).text
    assert "TZID:Europe/Berlin" in got and "BEGIN:VALARM" in got
    assert "DTSTART;TZID=Europe/Berlin:20300101T100000" in got
    unfolded = got.replace("\r\n ", "")
    assert "Grüße aus Köln – 日本語 and a summary long enough that the client foldsit onto" in unfolded

    server.request("PUT", BOOK + "jane.vcf", status=201, data=APPLE_CARD.encode(), headers=VCF)
    card = server.request("GET", BOOK + "jane.vcf", status=200).text.replace("\r\n ", "")
    assert "item1.email;type=internet,pref:jane@example.com" in card.lower()
    assert "item1.x-ablabel:_$!<other>!$_" in card.lower()
    assert "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9aw" in card

    # DAVx5 edits with If-Match and deletes with the tag it last saw.
    tag = server.request("GET", WORK + "zoned.ics", status=200).headers["ETag"]
    changed = ZONED.replace("TRIGGER:-PT15M", "TRIGGER:-PT30M").encode()
    server.request("PUT", WORK + "zoned.ics", status=204, data=changed,
                   headers={**CAL, "If-Match": tag})
    new = server.request("GET", WORK + "zoned.ics", status=200).headers["ETag"]
    server.request("PUT", WORK + "zoned.ics", status=412, data=ZONED.encode(),
                   headers={**CAL, "If-Match": tag})
    server.request("DELETE", WORK + "zoned.ics", status=412, headers={"If-Match": tag})
    server.request("DELETE", WORK + "zoned.ics", status=204, headers={"If-Match": new})


@pytest.mark.parametrize("path", ["/", "/alice/", "/alice/calendars/", WORK, BOOK])
def test_options_everywhere(server, path):
    r = server.request("OPTIONS", path, status=200)
    assert "PROPFIND" in r.headers["Allow"]
    assert "1" in [v.strip() for v in r.headers["DAV"].split(",")]
