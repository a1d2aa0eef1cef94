"""What one request or one stored object may cost, through the real binary: the markup and
property caps of XML request bodies, the object limits and max-resource-size of PUT."""
import time
import xml.etree.ElementTree as ET

import pytest

CAL = {"Content-Type": "text/calendar; charset=utf-8"}
VCF = {"Content-Type": "text/vcard; charset=utf-8"}
WORK = "/alice/calendars/work/"
BOOK = "/alice/addressbooks/contacts/"
LIMITS = """
server:
  bind_address: 127.0.0.1:@PORT@
  max_object_properties: 20
  max_object_components: 4
database:
  url: "@DB@"
users:
  - {name: alice, password: alice-pw}
calendars:
  - {id: work, owner: alice}
address_books:
  - {id: contacts, owner: alice}
"""


def propfind(props, decl=""):
    return (f'<?xml version="1.0"?><d:propfind xmlns:d="DAV:" {decl}><d:prop>{props}'
            "</d:prop></d:propfind>")


def event(extra=(), alarms=0):
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e//EN", "BEGIN:VEVENT", "UID:big",
             "DTSTAMP:20260101T000000Z", "DTSTART:20300101T100000Z", *extra]
    lines += ["BEGIN:VALARM", "ACTION:DISPLAY", "TRIGGER:-PT5M", "END:VALARM"] * alarms
    return "\r\n".join(lines + ["END:VEVENT", "END:VCALENDAR", ""])


def condition(r):
    root = ET.fromstring(r.content)
    assert root.tag == "{DAV:}error", r.text
    return list(root)[0].tag, root.findtext("{DAV:}responsedescription")


@pytest.fixture
def limited(start_server):
    return start_server(LIMITS)


# Each case once hung the server for minutes or built a huge tree; now each answers 400 at once.
REQUEST_CAPS = [
    ("10,000 properties", "PROPFIND", propfind("".join(f"<x:p{i}/>" for i in range(10000)),
                                                'xmlns:x="urn:x"'),
     "more than 1000 properties in DAV:prop"),
    ("100,000 attributes", "PROPFIND",
     '<d:propfind xmlns:d="DAV:"' + "".join(f' a{i}=""' for i in range(100000)) + "/>",
     "an element of the request body has more than 1000 attributes"),
    ("proppatch", "PROPPATCH",
     '<d:propertyupdate xmlns:d="DAV:" xmlns:x="urn:x"><d:set><d:prop>'
     + "".join(f"<x:p{i}/>" for i in range(1001)) + "</d:prop></d:set></d:propertyupdate>",
     "more than 1000 properties in DAV:propertyupdate"),
    ("multiget", "REPORT",
     '<c:calendar-multiget xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop>'
     + "".join(f"<d:p{i}/>" for i in range(5000)) + "</d:prop></c:calendar-multiget>",
     "more than 1000 properties in DAV:prop"),
]


@pytest.mark.parametrize("name,method,body,text", REQUEST_CAPS, ids=[c[0] for c in REQUEST_CAPS])
def test_request_caps_answer_400_at_once(limited, name, method, body, text):
    started = time.monotonic()
    r = limited.request(method, WORK, data=body.encode(), headers={"Depth": "1"}, status=400)
    assert r.text == f"400 Bad Request: {text}\n"
    assert time.monotonic() - started < 5


def test_many_unknown_properties_answer_each_once(limited):
    props = "".join(f"<x:p{i % 500}/>" for i in range(1000))
    r = limited.request("PROPFIND", WORK, data=propfind(props, 'xmlns:x="urn:x"'),
                        headers={"Depth": "0"}, status=207)
    missing = ET.fromstring(r.content).find(".//{DAV:}propstat/{DAV:}prop")
    assert [e.tag for e in missing] == [f"{{urn:x}}p{i}" for i in range(500)]


PUT_LIMITS = [
    ("properties", WORK, CAL, event([f"X-P{i}:v" for i in range(16)]),
     "{urn:ietf:params:xml:ns:caldav}valid-calendar-object-resource",
     "object too large: ical: line 23: more than 20 properties"),
    ("components", WORK, CAL, event(alarms=3),
     "{urn:ietf:params:xml:ns:caldav}valid-calendar-object-resource",
     "object too large: ical: line 16: more than 4 components"),
    ("card properties", BOOK, VCF,
     "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c\r\nFN:A\r\n"
     + "".join(f"NOTE:{i}\r\n" for i in range(20)) + "END:VCARD\r\n",
     "{urn:ietf:params:xml:ns:carddav}valid-address-data",
     "object too large: vcard: line 22: more than 20 properties"),
    ("card bytes", BOOK, VCF,
     "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c\r\nFN:A\r\nNOTE:" + "x" * 1000000 + "\r\nEND:VCARD\r\n",
     "{urn:ietf:params:xml:ns:carddav}max-resource-size",
     "the object is larger than the 1000000 bytes its collection allows"),
]


@pytest.mark.parametrize("name,collection,headers,body,tag,text", PUT_LIMITS,
                         ids=[c[0] for c in PUT_LIMITS])
def test_put_beyond_a_limit_is_403_and_stores_nothing(limited, name, collection, headers, body,
                                                      tag, text):
    path = collection + "big" + (".vcf" if collection == BOOK else ".ics")
    r = limited.request("PUT", path, data=body.encode(), headers=headers, status=403)
    assert condition(r) == (tag, text)
    limited.request("GET", path, status=404)


def test_objects_within_the_limits_are_stored(limited):
    limited.request("PUT", WORK + "ok.ics", data=event([f"X-P{i}:v" for i in range(13)], 1),
                    headers=CAL, status=201)
    card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c\r\nFN:A\r\nNOTE:" + "x" * 900000 + "\r\nEND:VCARD\r\n"
    limited.request("PUT", BOOK + "ok.vcf", data=card.encode(), headers=VCF, status=201)
