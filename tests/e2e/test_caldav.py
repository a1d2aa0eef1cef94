"""CalDAV through the real binary: the discovery chain, objects, privacy, aggregates and clients."""
import re
import uuid
import xml.etree.ElementTree as ET

import caldav

from conftest import psql, vdirsyncer_pair

NS = {"d": "DAV:", "c": "urn:ietf:params:xml:ns:caldav", "card": "urn:ietf:params:xml:ns:carddav",
      "ical": "http://apple.com/ns/ical/", "cs": "http://calendarserver.org/ns/"}


def event(uid, summary="Meeting", cls=None, extra="", start="20300101T100000Z",
          end="20300101T110000Z"):
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e//EN", "BEGIN:VEVENT",
             f"UID:{uid}", "DTSTAMP:20260101T000000Z", f"DTSTART:{start}", f"DTEND:{end}",
             f"SUMMARY:{summary}", "DESCRIPTION:secret agenda", "LOCATION:Room 1"]
    if cls:
        lines.append(f"CLASS:{cls}")
    if extra:
        lines.extend(extra.splitlines())
    lines += ["END:VEVENT", "END:VCALENDAR", ""]
    return "\r\n".join(lines)


def put(server, path, body, status=201, auth=("alice", "alice-pw"), headers=None):
    h = {"Content-Type": "text/calendar; charset=utf-8"}
    h.update(headers or {})
    return server.request("PUT", path, status=status, auth=auth, data=body.encode(), headers=h)


def propfind(server, path, body, depth="1", auth=("alice", "alice-pw"), status=207):
    r = server.request("PROPFIND", path, status=status, auth=auth, data=body,
                       headers={"Depth": depth, "Content-Type": "application/xml"})
    return ET.fromstring(r.content) if status == 207 else r


def responses(tree):
    out = {}
    for resp in tree.findall("d:response", NS):
        href = resp.find("d:href", NS).text
        props = {}
        for ps in resp.findall("d:propstat", NS):
            status = ps.find("d:status", NS).text
            for p in ps.find("d:prop", NS):
                props[p.tag] = (status, p)
        out[href] = props
    return out


ALLPROPS = """<?xml version="1.0"?>
<d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"
            xmlns:card="urn:ietf:params:xml:ns:carddav" xmlns:ical="http://apple.com/ns/ical/"
            xmlns:cs="http://calendarserver.org/ns/">
  <d:prop><d:resourcetype/><d:displayname/><d:getetag/><d:current-user-principal/>
  <c:calendar-home-set/><card:addressbook-home-set/><ical:calendar-color/><cs:getctag/>
  <c:supported-calendar-component-set/><c:calendar-user-address-set/></d:prop>
</d:propfind>"""


def test_discovery_chain_and_multiget(server):
    r = server.request("PROPFIND", "/.well-known/caldav", status=301, headers={"Depth": "0"})
    principal = r.headers["Location"].replace(server.url, "")
    assert principal == "/alice/"
    tree = propfind(server, principal, ALLPROPS, depth="0")
    props = responses(tree)["/alice/"]
    home = props["{urn:ietf:params:xml:ns:caldav}calendar-home-set"]
    assert home[0] == "HTTP/1.1 200 OK"
    assert home[1].find("d:href", NS).text == "/alice/calendars/"
    address = props["{urn:ietf:params:xml:ns:caldav}calendar-user-address-set"]
    assert address[1].find("d:href", NS).text == "mailto:alice@example.org"
    book_home = props["{urn:ietf:params:xml:ns:carddav}addressbook-home-set"]
    assert book_home[0] == "HTTP/1.1 200 OK"
    assert book_home[1].find("d:href", NS).text == "/alice/addressbooks/"

    listing = responses(propfind(server, "/alice/calendars/", ALLPROPS))
    assert set(listing) >= {"/alice/calendars/work/", "/alice/calendars/home/",
                            "/alice/calendars/everything/"}
    work = listing["/alice/calendars/work/"]
    assert work["{http://apple.com/ns/ical/}calendar-color"][1].text == "#ff8800ff"
    # The change tag is the sync token, on every calendar, coloured or not.
    assert work["{http://calendarserver.org/ns/}getctag"][1].text.startswith("urn:x-velmorin:sync:")
    home_cal = listing["/alice/calendars/home/"]
    assert home_cal["{http://calendarserver.org/ns/}getctag"][0] == "HTTP/1.1 200 OK"
    assert "{http://apple.com/ns/ical/}calendar-color" not in home_cal or \
        home_cal["{http://apple.com/ns/ical/}calendar-color"][0] != "HTTP/1.1 200 OK"

    uids = [str(uuid.uuid4()) for _ in range(2)]
    tags = []
    for i, uid in enumerate(uids):
        r = put(server, f"/alice/calendars/work/e{i}.ics", event(uid))
        assert r.headers["Location"].endswith(f"/alice/calendars/work/e{i}.ics")
        tags.append(server.request("GET", f"/alice/calendars/work/e{i}.ics").headers["ETag"])
    objects = responses(propfind(server, "/alice/calendars/work/",
                                 '<d:propfind xmlns:d="DAV:"><d:prop><d:getetag/></d:prop></d:propfind>'))
    assert objects["/alice/calendars/work/e0.ics"]["{DAV:}getetag"][1].text == tags[0]

    multiget = """<?xml version="1.0"?>
<c:calendar-multiget xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">
  <d:prop><d:getetag/><c:calendar-data/></d:prop>
  <d:href>/alice/calendars/work/e0.ics</d:href><d:href>/alice/calendars/work/missing.ics</d:href>
</c:calendar-multiget>"""
    r = server.request("REPORT", "/alice/calendars/work/", status=207, data=multiget,
                       headers={"Depth": "1", "Content-Type": "application/xml"})
    tree = ET.fromstring(r.content)
    by_href = {x.find("d:href", NS).text: x for x in tree.findall("d:response", NS)}
    assert uids[0] in by_href["/alice/calendars/work/e0.ics"].find(".//c:calendar-data", NS).text
    missing = by_href["/alice/calendars/work/missing.ics"]
    assert "404" in "".join(s.text for s in missing.iter("{DAV:}status"))


def test_objects_store_replace_delete_and_conditions(server):
    path = "/alice/calendars/work/x.ics"
    put(server, path, event("u-1", "First"))
    r = server.request("GET", path, status=200)
    tag1 = r.headers["ETag"]
    assert r.headers["Content-Type"].startswith("text/calendar")
    # The stored text is the writer's layout: CR LF, properties sorted by name.
    assert "DESCRIPTION:secret agenda\r\nDTEND" in r.text
    put(server, path, event("u-1", "First"), status=412, headers={"If-None-Match": "*"})
    put(server, path, event("u-1", "Second"), status=412, headers={"If-Match": '"stale"'})
    # A replaced object answers 204 (RFC 9110 9.3.4), with its new tag.
    put(server, path, event("u-1", "Second"), status=204, headers={"If-Match": tag1})
    tag2 = server.request("GET", path, status=200).headers["ETag"]
    assert tag2 != tag1
    # Same length, other text: the tag still changes.
    put(server, path, event("u-1", "Secont"), status=204)
    tag3 = server.request("GET", path, status=200).headers["ETag"]
    assert tag3 != tag2
    server.request("DELETE", path, status=412, headers={"If-Match": tag2})
    server.request("DELETE", path, status=204, headers={"If-Match": tag3})
    r = server.request("GET", path, status=404)
    assert r.text == "404 Not Found: calendar object not found\n"
    server.request("DELETE", path, status=404)

    bad = event("u-2").replace("UID:u-2\r\n", "")
    r = put(server, "/alice/calendars/work/bad.ics", bad, status=403)
    assert "<cal:valid-calendar-data/>" in r.text
    assert psql("SELECT count(*) FROM calendar_objects WHERE path LIKE '%bad.ics'").strip() == "0"
    put(server, "/alice/calendars/work/j.ics", "not a calendar", status=403)
    r = server.request("PUT", "/alice/calendars/work/k.ics", status=403, data=event("k"),
                       headers={"Content-Type": "application/json"})
    assert "<cal:supported-calendar-data/>" in r.text
    r = put(server, "/alice/calendars/nope/e.ics", event("u-3"), status=404)
    assert r.text == "404 Not Found: calendar not found\n"
    r = put(server, "/alice/calendars/work/e.ics", event("u-4"), status=403,
            auth=("bob", "bob-pw"))
    assert r.text == "403 Forbidden: read-only access\n"
    put(server, "/alice/calendars/work/by-carol.ics", event("u-5"), auth=("carol", "carol-pw"))
    server.request("MKCALENDAR", "/alice/calendars/new/", status=403)
    server.request("PROPPATCH", "/alice/calendars/work/", status=207,
                   data='<d:propertyupdate xmlns:d="DAV:"><d:set><d:prop><d:displayname>x'
                        '</d:displayname></d:prop></d:set></d:propertyupdate>')


def test_privacy_for_readers(server):
    put(server, "/alice/calendars/work/pub.ics", event("pub", "Public talk", "PUBLIC"))
    put(server, "/alice/calendars/work/conf.ics", event("conf", "Salary talk", "CONFIDENTIAL"))
    put(server, "/alice/calendars/work/priv.ics", event("priv", "Doctor", "PRIVATE"))
    bob = ("bob", "bob-pw")
    assert "secret agenda" in server.request("GET", "/alice/calendars/work/pub.ics", auth=bob,
                                             status=200).text
    conf = server.request("GET", "/alice/calendars/work/conf.ics", auth=bob, status=200).text
    assert "SUMMARY:Busy" in conf and "Salary" not in conf and "LOCATION" not in conf
    r = server.request("GET", "/alice/calendars/work/priv.ics", auth=bob, status=404)
    assert r.text == "404 Not Found: calendar object not found\n"
    listing = responses(propfind(server, "/alice/calendars/work/",
                                 '<d:propfind xmlns:d="DAV:"><d:prop><d:getetag/></d:prop></d:propfind>',
                                 auth=bob))
    assert "/alice/calendars/work/priv.ics" not in listing
    assert "/alice/calendars/work/conf.ics" in listing
    # carol holds read-write and sees everything whole.
    assert "Doctor" in server.request("GET", "/alice/calendars/work/priv.ics",
                                      auth=("carol", "carol-pw"), status=200).text
    server.request("GET", "/alice/calendars/home/x.ics", auth=bob, status=403)


def test_aggregate(server):
    put(server, "/alice/calendars/work/w1.ics", event("w1", "Work item", "PUBLIC"))
    put(server, "/alice/calendars/home/h1.ics", event("h1", "Home item", "PUBLIC"))
    bob = ("bob", "bob-pw")
    listing = responses(propfind(server, "/alice/calendars/everything/",
                                 '<d:propfind xmlns:d="DAV:"><d:prop><d:getetag/></d:prop></d:propfind>',
                                 auth=bob))
    assert "/alice/calendars/everything/work__w1.ics" in listing
    assert "/alice/calendars/everything/home__h1.ics" in listing
    item = server.request("GET", "/alice/calendars/everything/work__w1.ics", auth=bob, status=200)
    assert "DESCRIPTION:[work]\\nsecret agenda" in item.text
    put(server, "/alice/calendars/everything/x.ics", event("x"), status=403)
    r = server.request("GET", "/alice/calendars/everything/x.ics", status=404)
    assert r.text == "404 Not Found: invalid aggregate item path\n"
    server.request("GET", "/alice/calendars/everything/work__w1.ics", auth=("carol", "carol-pw"),
                   status=403)


def test_python_caldav_client(server):
    client = caldav.DAVClient(url=server.url + "/", username="alice", password="alice-pw")
    principal = client.principal()
    cals = {c.url.path: c for c in principal.calendars()}
    assert "/alice/calendars/work/" in cals
    work = cals["/alice/calendars/work/"]
    ev = work.save_event(event("py-1", "From python"))
    assert any("py-1" in e.data for e in work.events())
    loaded = work.event_by_url(ev.url)
    loaded.load()
    assert "From python" in loaded.data
    found = work.date_search(start=__import__("datetime").datetime(2029, 1, 1),
                             end=__import__("datetime").datetime(2031, 1, 1))
    assert any("py-1" in e.data for e in found)
    loaded.delete()
    assert not any("py-1" in e.data for e in work.events())


def test_vdirsyncer_both_ways(server, tmp_path):
    local, vdir = vdirsyncer_pair(tmp_path, "caldav", server.url + "/alice/calendars/work/", ".ics")
    put(server, "/alice/calendars/work/remote1.ics", event("remote-1", "Remote one"))
    # vdirsyncer refuses to sync a side that became empty, so one item stays throughout.
    put(server, "/alice/calendars/work/keep.ics", event("keep", "Stays"))
    vdir("discover")
    vdir("sync")
    files = {p.name: p for p in local.iterdir()}
    assert any("remote-1" in p.read_text() for p in files.values())

    (local / "local-1.ics").write_text(event("local-1", "Local one"))
    vdir("sync")
    r = propfind(server, "/alice/calendars/work/",
                 '<d:propfind xmlns:d="DAV:"><d:prop><d:getetag/></d:prop></d:propfind>')
    hrefs = set(responses(r))
    assert any(h.endswith("local-1.ics") for h in hrefs), hrefs

    # Edit on the server, delete locally, sync again.
    put(server, "/alice/calendars/work/remote1.ics", event("remote-1", "Remote edited"), status=204)
    for p in local.iterdir():
        if "local-1" in p.read_text():
            p.unlink()
    vdir("sync")
    texts = [p.read_text() for p in local.iterdir()]
    assert any("Remote edited" in t for t in texts)
    hrefs = set(responses(propfind(server, "/alice/calendars/work/",
                                   '<d:propfind xmlns:d="DAV:"><d:prop><d:getetag/></d:prop></d:propfind>')))
    assert not any(h.endswith("local-1.ics") for h in hrefs), hrefs
    # Delete on the server: gone locally after the next sync.
    server.request("DELETE", "/alice/calendars/work/remote1.ics", status=204)
    vdir("sync")
    assert not any("remote-1" in p.read_text() for p in local.iterdir())


def test_whole_readers_get_the_stored_text_and_others_a_filtered_copy(server):
    path = "/alice/calendars/work/stored.ics"
    put(server, path, event("stored-1", cls="PUBLIC"))
    stored = server.request("GET", path, status=200).content
    # Text the writer would not write (properties out of its order) still reads: whoever sees
    # the object whole gets it byte for byte, a reader the writer's copy of what the filter kept.
    as_stored = stored.replace(b"PRODID:-//e2e//EN\r\nVERSION:2.0\r\n",
                              b"VERSION:2.0\r\nPRODID:-//e2e//EN\r\n")
    assert as_stored != stored
    psql("UPDATE calendar_objects SET data = convert_from(decode('%s', 'hex'), 'UTF8') "
         "WHERE path = '%s'" % (as_stored.hex(), path))
    for user in ("alice", "carol"):
        r = server.request("GET", path, status=200, auth=(user, user + "-pw"))
        assert r.content == as_stored, user
        head = server.request("HEAD", path, status=200, auth=(user, user + "-pw"))
        assert head.headers["Content-Length"] == str(len(as_stored))
    assert server.request("GET", path, status=200, auth=("bob", "bob-pw")).content == stored
    put(server, "/alice/addressbooks/contacts/c.vcf",
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c1\r\nFN:Carl\r\nN:Carl;;;;\r\nEND:VCARD\r\n",
        headers={"Content-Type": "text/vcard"})
    card = server.request("GET", "/alice/addressbooks/contacts/c.vcf", status=200).content
    lines = card.split(b"\r\n")
    reordered = b"\r\n".join([lines[0]] + lines[1:-2][::-1] + lines[-2:])
    assert reordered != card
    psql("UPDATE addressbook_objects SET data = convert_from(decode('%s', 'hex'), 'UTF8')"
         % reordered.hex())
    assert server.request("GET", "/alice/addressbooks/contacts/c.vcf", auth=("bob", "bob-pw"),
                          status=200).content == reordered
