"""CardDAV through the real binary: contacts, reports, discovery and vdirsyncer."""
import xml.etree.ElementTree as ET

from conftest import vdirsyncer_pair

NS = {"d": "DAV:", "card": "urn:ietf:params:xml:ns:carddav"}

PHOTO = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="


def card(uid, name="Jürgen Müller", version="4.0", tel="+49 30 1234567"):
    lines = ["BEGIN:VCARD", f"UID:{uid}", f"FN:{name}", f"TEL;TYPE=work:{tel}",
             f"VERSION:{version}", "N:Müller;Jürgen;;;",
             "PHOTO:data:image/png;base64," + PHOTO[:40], " " + PHOTO[40:], "END:VCARD", ""]
    return "\r\n".join(lines)


def put(server, path, body, status=201, auth=("alice", "alice-pw"), ctype="text/vcard; charset=utf-8",
        headers=None):
    h = {"Content-Type": ctype}
    h.update(headers or {})
    return server.request("PUT", path, status=status, auth=auth, data=body.encode(), headers=h)


def hrefs(server, path, auth=("alice", "alice-pw")):
    r = server.request("PROPFIND", path, status=207, auth=auth, headers={"Depth": "1"},
                       data='<d:propfind xmlns:d="DAV:"><d:prop><d:getetag/></d:prop></d:propfind>')
    tree = ET.fromstring(r.content)
    return {x.find("d:href", NS).text for x in tree.findall("d:response", NS)}


def test_contacts_round_trip_and_rules(server):
    path = "/alice/addressbooks/contacts/jm.vcf"
    put(server, path, card("jm-1"))
    got = server.request("GET", path, status=200)
    tag1 = got.headers["ETag"]
    assert got.text.startswith("BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Jürgen Müller\r\n")
    assert PHOTO in got.text  # the folded photo was unfolded and kept whole
    put(server, path, card("jm-1", tel="+49 30 7654321"), status=412, headers={"If-None-Match": "*"})
    put(server, path, card("jm-1", tel="+49 30 7654321"), ctype="text/x-vcard", status=204)
    assert server.request("GET", path).headers["ETag"] != tag1  # same length, new tag
    put(server, "/alice/addressbooks/contacts/v3.vcf", card("v3", version="3.0"))
    r = put(server, "/alice/addressbooks/contacts/nov.vcf", card("x").replace("VERSION:4.0\r\n", ""),
            status=403)
    assert "<crd:valid-address-data/>" in r.text and "VERSION" in r.text
    r = put(server, path, card("jm-1"), status=403, auth=("bob", "bob-pw"))
    assert r.text == "403 Forbidden: read-only access\n"
    assert server.request("GET", path, auth=("bob", "bob-pw"), status=200).text == \
        server.request("GET", path, status=200).text
    server.request("GET", path, auth=("carol", "carol-pw"), status=403)
    server.request("MKCOL", "/alice/addressbooks/new/", status=403)
    r = server.request("DELETE", "/alice/addressbooks/contacts/", status=403)
    assert r.text == "403 Forbidden: address book deletion only via config\n"
    assert hrefs(server, "/alice/addressbooks/contacts/") >= {path, "/alice/addressbooks/contacts/v3.vcf"}
    server.request("DELETE", path, status=204)
    r = server.request("GET", path, status=404)
    assert r.text == "404 Not Found: address book object not found\n"


def test_reports(server):
    for i in range(3):
        put(server, f"/alice/addressbooks/contacts/c{i}.vcf", card(f"c{i}", name=f"Person {i}"))
    multiget = """<?xml version="1.0"?>
<card:addressbook-multiget xmlns:d="DAV:" xmlns:card="urn:ietf:params:xml:ns:carddav">
  <d:prop><d:getetag/><card:address-data/></d:prop>
  <d:href>/alice/addressbooks/contacts/c0.vcf</d:href>
  <d:href>/alice/addressbooks/contacts/none.vcf</d:href>
</card:addressbook-multiget>"""
    r = server.request("REPORT", "/alice/addressbooks/contacts/", status=207, data=multiget,
                       headers={"Depth": "1", "Content-Type": "application/xml"})
    tree = ET.fromstring(r.content)
    by_href = {x.find("d:href", NS).text: x for x in tree.findall("d:response", NS)}
    assert "Person 0" in by_href["/alice/addressbooks/contacts/c0.vcf"].find(".//card:address-data", NS).text
    assert "404" in "".join(s.text for s in by_href["/alice/addressbooks/contacts/none.vcf"].iter("{DAV:}status"))
    query = """<?xml version="1.0"?>
<card:addressbook-query xmlns:d="DAV:" xmlns:card="urn:ietf:params:xml:ns:carddav">
  <d:prop><d:getetag/></d:prop>
  <card:filter><card:prop-filter name="FN"><card:text-match>nobody</card:text-match></card:prop-filter></card:filter>
</card:addressbook-query>"""
    r = server.request("REPORT", "/alice/addressbooks/contacts/", status=207, data=query,
                       headers={"Depth": "1", "Content-Type": "application/xml"})
    assert ET.fromstring(r.content).findall("d:response", NS) == []
    r = server.request("REPORT", "/alice/addressbooks/contacts/", status=207,
                       data=query.replace("nobody", "person 1"),
                       headers={"Depth": "1", "Content-Type": "application/xml"})
    assert [x.find("d:href", NS).text for x in ET.fromstring(r.content).findall("d:response", NS)] \
        == ["/alice/addressbooks/contacts/c1.vcf"]


def test_home_set_listing(server):
    assert "/alice/addressbooks/contacts/" in hrefs(server, "/alice/addressbooks/")
    assert "/alice/addressbooks/contacts/" in hrefs(server, "/bob/addressbooks/", auth=("bob", "bob-pw"))


def test_vdirsyncer_contacts(server, tmp_path):
    local, vdir = vdirsyncer_pair(tmp_path, "carddav", server.url + "/alice/addressbooks/contacts/",
                                  ".vcf")
    put(server, "/alice/addressbooks/contacts/r1.vcf", card("r-1", name="Remote Person"))
    vdir("discover")
    vdir("sync")
    assert any("Remote Person" in p.read_text() for p in local.iterdir())
    (local / "l1.vcf").write_text(card("l-1", name="Local Person"))
    vdir("sync")
    # The upload was stored in the server's serialisation and answered without an ETag: the next
    # sync reads the stored tag.
    vdir("sync")
    assert any(h.endswith("l-1.vcf") for h in hrefs(server, "/alice/addressbooks/contacts/"))
    put(server, "/alice/addressbooks/contacts/r1.vcf", card("r-1", name="Remote Edited"), status=204)
    for p in local.iterdir():
        if "Local Person" in p.read_text():
            p.unlink()
    vdir("sync")
    assert any("Remote Edited" in p.read_text() for p in local.iterdir())
    assert not any(h.endswith("l-1.vcf") for h in hrefs(server, "/alice/addressbooks/contacts/"))
