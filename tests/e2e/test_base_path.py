"""A server published below a base path (public_url http://host/dav/) with a small body limit.

Everything a client reaches lives under /dav: the well-known redirects, the discovery chain,
objects, reports and public feeds; paths outside it are not served, and bodies above
server.max_request_bytes are answered 413 without ending the server.
"""
import xml.etree.ElementTree as ET

import caldav
import pytest

from conftest import BASE_CONFIG, psql
from test_caldav import ALLPROPS, NS, event, propfind, put, responses
from test_carddav import card

LIMIT = 4096

CONFIG = BASE_CONFIG.replace(
    "  email_domain: example.org\n",
    "  email_domain: example.org\n"
    '  public_url: "http://127.0.0.1:@PORT@/dav/"\n'
    f"  max_request_bytes: {LIMIT}\n")

GETETAG = '<d:propfind xmlns:d="DAV:"><d:prop><d:getetag/></d:prop></d:propfind>'


@pytest.fixture
def server(start_server):
    return start_server(CONFIG)


def put_card(server, path, body, status=201):
    return server.request("PUT", path, status=status, data=body.encode(),
                          headers={"Content-Type": "text/vcard; charset=utf-8"})


def report(server, path, body):
    r = server.request("REPORT", path, status=207, data=body,
                       headers={"Depth": "1", "Content-Type": "application/xml"})
    return {x.find("d:href", NS).text: x for x in ET.fromstring(r.content).findall("d:response", NS)}


def statuses(response):
    return "".join(s.text for s in response.iter("{DAV:}status"))


def test_well_known_redirects_to_the_principal_under_the_base_path(server):
    for path in ["/.well-known/caldav", "/.well-known/carddav", "/dav/.well-known/caldav",
                 "/dav/.well-known/carddav"]:
        r = server.request("PROPFIND", path, status=301, headers={"Depth": "0"})
        assert r.headers["Location"] == server.url + "/dav/alice/", path


def test_discovery_chain_under_the_base_path(server):
    for start in ["/dav/", "/dav/alice/"]:
        props = responses(propfind(server, start, ALLPROPS, depth="0"))
        assert len(props) == 1, props
        (href, found), = props.items()
        assert href == start
        assert found["{DAV:}current-user-principal"][1].find("d:href", NS).text == "/dav/alice/"
        assert found["{urn:ietf:params:xml:ns:caldav}calendar-home-set"][1] \
            .find("d:href", NS).text == "/dav/alice/calendars/"
        assert found["{urn:ietf:params:xml:ns:carddav}addressbook-home-set"][1] \
            .find("d:href", NS).text == "/dav/alice/addressbooks/"

    calendars = responses(propfind(server, "/dav/alice/calendars/", ALLPROPS))
    assert {"/dav/alice/calendars/work/", "/dav/alice/calendars/home/",
            "/dav/alice/calendars/everything/"} <= set(calendars)
    assert "/dav/bob/calendars/team/" in calendars
    assert all(h.startswith("/dav/") for h in calendars), calendars
    work = calendars["/dav/alice/calendars/work/"]
    assert work["{http://apple.com/ns/ical/}calendar-color"][1].text == "#ff8800ff"
    books = responses(propfind(server, "/dav/alice/addressbooks/", GETETAG))
    assert "/dav/alice/addressbooks/contacts/" in books
    assert all(h.startswith("/dav/") for h in books), books


def test_objects_reports_and_feed_under_the_base_path(server):
    ev = "/dav/alice/calendars/work/e1.ics"
    r = put(server, ev, event("bp-1", "Base path", "PUBLIC"))
    assert r.headers["Location"].endswith(ev)
    # Stored in the server's own serialisation: the client learns the tag by reading.
    assert "ETag" not in r.headers
    got = server.request("GET", ev, status=200)
    tag = got.headers["ETag"]
    assert "UID:bp-1" in got.text
    listing = responses(propfind(server, "/dav/alice/calendars/work/", GETETAG))
    assert listing[ev]["{DAV:}getetag"][1].text == tag

    vcf = "/dav/alice/addressbooks/contacts/c1.vcf"
    r = put_card(server, vcf, card("bp-c1", name="Base Path"))
    assert "ETag" not in r.headers
    got = server.request("GET", vcf, status=200)
    assert got.headers["ETag"] and "FN:Base Path" in got.text

    by_href = report(server, "/dav/alice/calendars/work/", f"""<?xml version="1.0"?>
<c:calendar-multiget xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">
  <d:prop><d:getetag/><c:calendar-data/></d:prop>
  <d:href>{ev}</d:href><d:href>/dav/alice/calendars/work/missing.ics</d:href>
</c:calendar-multiget>""")
    assert set(by_href) == {ev, "/dav/alice/calendars/work/missing.ics"}
    assert "UID:bp-1" in by_href[ev].find(".//c:calendar-data", NS).text
    assert "404" in statuses(by_href["/dav/alice/calendars/work/missing.ics"])
    by_href = report(server, "/dav/alice/addressbooks/contacts/", f"""<?xml version="1.0"?>
<card:addressbook-multiget xmlns:d="DAV:" xmlns:card="urn:ietf:params:xml:ns:carddav">
  <d:prop><d:getetag/><card:address-data/></d:prop>
  <d:href>{vcf}</d:href><d:href>/dav/alice/addressbooks/contacts/none.vcf</d:href>
</card:addressbook-multiget>""")
    assert set(by_href) == {vcf, "/dav/alice/addressbooks/contacts/none.vcf"}
    assert "FN:Base Path" in by_href[vcf].find(".//card:address-data", NS).text
    assert "404" in statuses(by_href["/dav/alice/addressbooks/contacts/none.vcf"])

    feed = server.request("GET", "/dav/public/alice/work.ics", auth=None, status=200)
    assert feed.headers["Content-Type"] == "text/calendar; charset=utf-8"
    assert "SUMMARY:Base path" in feed.text
    aggregate = server.request("GET", "/dav/public/alice/everything.ics", auth=None, status=200)
    assert "SUMMARY:Base path" in aggregate.text

    server.request("DELETE", ev, status=412, headers={"If-Match": '"stale"'})
    server.request("DELETE", ev, status=204, headers={"If-Match": tag})
    r = server.request("GET", ev, status=404)
    assert r.text == "404 Not Found: calendar object not found\n"
    server.request("DELETE", vcf, status=204)
    r = server.request("GET", vcf, status=404)
    assert r.text == "404 Not Found: address book object not found\n"


def test_paths_outside_the_base_path_are_not_served(server):
    put(server, "/dav/alice/calendars/work/e1.ics", event("bp-1", "Base path", "PUBLIC"))
    put_card(server, "/dav/alice/addressbooks/contacts/c1.vcf", card("bp-c1"))
    for method, path in [("GET", "/alice/calendars/work/e1.ics"),
                         ("PROPFIND", "/alice/calendars/work/"),
                         ("GET", "/alice/addressbooks/contacts/c1.vcf"),
                         ("PROPFIND", "/alice/addressbooks/contacts/"),
                         ("GET", "/public/alice/work.ics"),
                         ("GET", "/other/alice/calendars/work/e1.ics")]:
        r = server.request(method, path, headers={"Depth": "1"})
        assert r.status_code == 404, (method, path, r.status_code, r.text)
    put(server, "/alice/calendars/work/outside.ics", event("bp-2"), status=404)
    put_card(server, "/alice/addressbooks/contacts/outside.vcf", card("bp-c2"), status=404)
    # Nothing was stored, and what is stored under /dav is untouched.
    assert psql("SELECT count(*) FROM calendar_objects").strip() == "1"
    assert psql("SELECT count(*) FROM addressbook_objects").strip() == "1"
    server.request("GET", "/dav/alice/calendars/work/e1.ics", status=200)
    server.request("GET", "/dav/alice/addressbooks/contacts/c1.vcf", status=200)


def test_bodies_above_the_limit_are_refused_and_the_server_goes_on(server):
    path = "/dav/alice/calendars/work/big.ics"
    big = event("big", extra="DESCRIPTION:" + "x" * LIMIT)
    r = put(server, path, big, status=413)
    assert r.text == "Request Entity Too Large\n"
    # A chunked body has no declared length: its running total is held to the limit.
    r = server.request("PUT", path, data=iter([big[:LIMIT // 2].encode(), big[LIMIT // 2:].encode()]),
                       headers={"Content-Type": "text/calendar"})
    assert r.status_code == 413
    r = server.request("REPORT", "/dav/alice/calendars/work/", data="<x>" + " " * LIMIT + "</x>",
                       headers={"Depth": "1", "Content-Type": "application/xml"})
    assert r.status_code == 413
    server.request("GET", path, status=404)

    # A body of at most the limit is stored, and the server keeps answering.
    fits = event("fits", extra="X-PAD:" + "y" * (LIMIT - len(event("fits")) - 8))
    assert len(fits.encode()) <= LIMIT
    put(server, "/dav/alice/calendars/work/fits.ics", fits)
    assert "UID:fits" in server.request("GET", "/dav/alice/calendars/work/fits.ics", status=200).text


def test_python_caldav_client_under_the_base_path(server):
    client = caldav.DAVClient(url=server.url + "/dav/", username="alice", password="alice-pw")
    principal = client.principal()
    assert principal.url.path == "/dav/alice/"
    cals = {c.url.path: c for c in principal.calendars()}
    assert "/dav/alice/calendars/work/" in cals, cals
    work = cals["/dav/alice/calendars/work/"]
    saved = work.save_event(event("py-bp", "From python"))
    assert saved.url.path.startswith("/dav/alice/calendars/work/")
    assert any("py-bp" in e.data for e in work.events())
    assert "From python" in server.request("GET", saved.url.path, status=200).text
    saved.delete()
    assert not any("py-bp" in e.data for e in work.events())
