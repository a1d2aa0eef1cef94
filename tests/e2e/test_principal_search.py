"""Finding people to invite: principal searches as calendar clients send them, through the binary.

(The python caldav of this system has no principal search of its own.)
"""
import xml.etree.ElementTree as ET

import pytest

from conftest import BASE_CONFIG

NS = {"d": "DAV:", "c": "urn:ietf:params:xml:ns:caldav", "cs": "http://calendarserver.org/ns/"}
XML = {"Content-Type": "text/xml; charset=utf-8"}

CONFIG = BASE_CONFIG.replace("- {name: bob, password: bob-pw, groups: [family]}",
                             "- {name: bob, password: bob-pw, groups: [family], "
                             "email: Robert.Jones@Example.COM}")


def desktop_search(text):
    """The search a desktop calendar sends while an attendee's name is typed, to the collection
    its principal names in principal-collection-set."""
    searches = "".join(
        f'<A:property-search><A:prop>{prop}</A:prop>'
        f'<A:match match-type="starts-with">{text}</A:match></A:property-search>'
        for prop in ("<A:displayname/>", '<B:email-address-set xmlns:B="http://calendarserver.org/ns/"/>',
                     '<C:calendar-user-address-set xmlns:C="urn:ietf:params:xml:ns:caldav"/>',
                     '<B:first-name xmlns:B="http://calendarserver.org/ns/"/>',
                     '<B:last-name xmlns:B="http://calendarserver.org/ns/"/>'))
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<A:principal-property-search xmlns:A="DAV:" '
            f'type="INDIVIDUAL" test="anyof">{searches}<A:prop>'
            '<C:calendar-user-address-set xmlns:C="urn:ietf:params:xml:ns:caldav"/>'
            '<B:email-address-set xmlns:B="http://calendarserver.org/ns/"/><A:displayname/>'
            '<C:calendar-user-type xmlns:C="urn:ietf:params:xml:ns:caldav"/><A:principal-URL/>'
            '<B:record-type xmlns:B="http://calendarserver.org/ns/"/>'
            '<C:calendar-home-set xmlns:C="urn:ietf:params:xml:ns:caldav"/>'
            "</A:prop></A:principal-property-search>")


# The mail client's calendar looks its own principal up by its calendar home set, asking for the
# scheduling properties.
HOME_SEARCH = ('<?xml version="1.0" encoding="UTF-8"?>\n<D:principal-property-search xmlns:D="DAV:" '
               'xmlns:C="urn:ietf:params:xml:ns:caldav"><D:property-search><D:prop>'
               "<C:calendar-home-set/></D:prop><D:match>/alice/calendars/</D:match>"
               "</D:property-search><D:prop><C:calendar-home-set/><C:calendar-user-address-set/>"
               "<C:schedule-inbox-URL/><C:schedule-outbox-URL/></D:prop>"
               "</D:principal-property-search>")


def responses(body):
    """{href: {property tag: element}} of the 200 propstats of a multistatus."""
    out = {}
    for resp in ET.fromstring(body).findall("d:response", NS):
        props = {}
        for ps in resp.findall("d:propstat", NS):
            if ps.find("d:status", NS).text == "HTTP/1.1 200 OK":
                props.update({p.tag: p for p in ps.find("d:prop", NS)})
        out[resp.find("d:href", NS).text] = props
    return out


def hrefs(prop):
    return [h.text for h in prop.findall("d:href", NS)]


def tag(name):
    prefix, local = name.split(":")
    return f"{{{NS[prefix]}}}{local}"


@pytest.fixture
def directory(start_server):
    return start_server(CONFIG)


def principal_collection(server, user):
    r = server.request("PROPFIND", f"/{user}/", status=207, auth=(user, f"{user}-pw"),
                       headers={"Depth": "0", **XML},
                       data='<D:propfind xmlns:D="DAV:"><D:prop><D:principal-collection-set/>'
                            "</D:prop></D:propfind>")
    [(_, props)] = responses(r.content).items()
    [collection] = hrefs(props[tag("d:principal-collection-set")])
    return collection


@pytest.mark.parametrize("typed,found", [
    ("ali", ["/alice/"]),
    ("ROB", ["/bob/"]),           # by the start of the address, without its mailto:
    ("robert.jones@", ["/bob/"]),
    ("c", ["/carol/"]),           # a prefix, not any substring ("alice" holds a "c")
    ("zed", []),
])
def test_completing_an_attendee(directory, typed, found):
    collection = principal_collection(directory, "carol")
    r = directory.request("REPORT", collection, status=207, auth=("carol", "carol-pw"),
                          headers={"Depth": "0", **XML}, data=desktop_search(typed))
    got = responses(r.content)
    assert sorted(got) == found, r.text
    if "/bob/" in found:
        bob = got["/bob/"]
        assert bob[tag("d:displayname")].text == "bob"
        assert hrefs(bob[tag("c:calendar-user-address-set")]) == ["mailto:robert.jones@example.com",
                                                                 "/bob/"]
        assert bob[tag("c:calendar-user-type")].text == "INDIVIDUAL"
        assert hrefs(bob[tag("d:principal-URL")]) == ["/bob/"]
        # The directory holds names and addresses: another user's home is not told.
        assert tag("c:calendar-home-set") not in bob
        assert "/bob/calendars/" not in r.text


def test_substring_search_and_the_searchable_properties(directory):
    search = ('<D:principal-property-search xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
              "<D:property-search><D:prop><D:displayname/></D:prop><D:match>O</D:match>"
              "</D:property-search><D:prop><D:displayname/></D:prop></D:principal-property-search>")
    r = directory.request("REPORT", "/", status=207, headers={"Depth": "0", **XML}, data=search)
    assert sorted(responses(r.content)) == ["/bob/", "/carol/"]

    r = directory.request("REPORT", "/", status=200, headers={"Depth": "0", **XML},
                          data='<D:principal-search-property-set xmlns:D="DAV:"/>')
    names = [p.tag for p in ET.fromstring(r.content).iter() if p.tag.endswith("}prop")
             for p in p]
    assert names == [tag("d:displayname"), tag("c:calendar-user-address-set")]


def test_the_own_principal_is_found_by_its_home(directory):
    r = directory.request("REPORT", principal_collection(directory, "alice"), status=207,
                          headers={"Depth": "1", **XML}, data=HOME_SEARCH)
    got = responses(r.content)
    assert list(got) == ["/alice/"], r.text
    assert hrefs(got["/alice/"][tag("c:calendar-home-set")]) == ["/alice/calendars/"]
    assert "mailto:alice@example.org" in hrefs(got["/alice/"][tag("c:calendar-user-address-set")])
    # Another user's home finds nobody.
    r = directory.request("REPORT", "/", status=207, auth=("bob", "bob-pw"),
                          headers={"Depth": "1", **XML}, data=HOME_SEARCH)
    assert responses(r.content) == {}


def test_searches_need_a_login_and_a_valid_body(directory):
    directory.request("REPORT", "/", status=401, auth=None, headers=XML, data=desktop_search("a"))
    directory.request("REPORT", "/", status=401, auth=("alice", "wrong"), headers=XML,
                      data=desktop_search("a"))
    r = directory.request("REPORT", "/", status=400, headers=XML,
                          data='<D:principal-property-search xmlns:D="DAV:"/>')
    assert "property-search" in r.text
