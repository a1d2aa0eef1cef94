"""Incremental sync through the real binary: sync-collection (RFC 6578) and the change tag."""
import time
import xml.etree.ElementTree as ET

import caldav

from conftest import BASE_CONFIG, psql

NS = {"d": "DAV:", "c": "urn:ietf:params:xml:ns:caldav", "cs": "http://calendarserver.org/ns/"}
CAL = {"Content-Type": "text/calendar; charset=utf-8"}
XML = {"Content-Type": "application/xml; charset=utf-8"}
WORK = "/alice/calendars/work/"
BOB = ("bob", "bob-pw")


def event(uid, summary="Meeting", cls="PUBLIC"):
    return "\r\n".join(["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e//EN", "BEGIN:VEVENT",
                        f"UID:{uid}", "DTSTAMP:20260101T000000Z", "DTSTART:20300101T100000Z",
                        "DTEND:20300101T110000Z", f"SUMMARY:{summary}", f"CLASS:{cls}",
                        "END:VEVENT", "END:VCALENDAR", ""])


def put(server, path, body, auth=("alice", "alice-pw"), status=None):
    return server.request("PUT", path, data=body.encode(), headers=CAL, auth=auth, status=status)


def sync(server, path, token="", limit=None, auth=("alice", "alice-pw"), status=207,
         props="<d:getetag/>"):
    """One sync-collection as DAVx5 and Apple send it: (changed hrefs, removed hrefs, token)."""
    body = (f'<d:sync-collection xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">'
            f"<d:sync-token>{token}</d:sync-token><d:sync-level>1</d:sync-level>")
    if limit is not None:
        body += f"<d:limit><d:nresults>{limit}</d:nresults></d:limit>"
    body += f"<d:prop>{props}</d:prop></d:sync-collection>"
    r = server.request("REPORT", path, status=status, auth=auth, data=body, headers=XML)
    if status != 207:
        return r
    root = ET.fromstring(r.content)
    changed, removed, truncated = [], [], False
    for resp in root.findall("d:response", NS):
        href = resp.find("d:href", NS).text
        st = resp.find("d:status", NS)
        if st is not None and "404" in st.text:
            removed.append(href)
        elif st is not None and "507" in st.text:
            truncated = True
        else:
            changed.append(href)
    return sorted(changed), sorted(removed), root.find("d:sync-token", NS).text, truncated


def ctag(server, path, auth=("alice", "alice-pw")):
    r = server.request("PROPFIND", path, status=207, auth=auth, headers={"Depth": "0", **XML},
                       data='<d:propfind xmlns:d="DAV:" xmlns:cs="http://calendarserver.org/ns/">'
                            "<d:prop><cs:getctag/><d:sync-token/></d:prop></d:propfind>")
    root = ET.fromstring(r.content)
    value = root.find(".//cs:getctag", NS).text
    assert root.find(".//d:sync-token", NS).text == value
    return value


def test_raw_walk_initial_incremental_delete_truncated_and_stale(server):
    for i in range(3):
        put(server, f"{WORK}e{i}.ics", event(f"e{i}"), status=201)
    changed, removed, token, _ = sync(server, WORK)
    assert changed == [f"{WORK}e{i}.ics" for i in range(3)] and removed == []

    # Nothing changed: nothing reported, the same token back.
    assert sync(server, WORK, token)[:3] == ([], [], token)
    put(server, WORK + "e1.ics", event("e1", "Moved"), status=204)
    put(server, WORK + "e3.ics", event("e3"), status=201)
    server.request("DELETE", WORK + "e0.ics", status=204)
    changed, removed, token2, _ = sync(server, WORK, token)
    assert changed == [WORK + "e1.ics", WORK + "e3.ics"] and removed == [WORK + "e0.ics"]

    # A limit cuts the answer short with a 507 and a token that continues where it stopped.
    first = sync(server, WORK, "", limit=2)
    assert len(first[0]) == 2 and first[3]
    rest = sync(server, WORK, first[2])
    assert sorted(first[0] + rest[0]) == [WORK + "e1.ics", WORK + "e2.ics", WORK + "e3.ics"]

    # Tokens that are not ours, of another collection, or from the future are refused.
    for bad in ("garbage", token2.rsplit(":", 1)[0] + ":999999",
                sync(server, "/alice/calendars/home/")[2]):
        r = sync(server, WORK, bad, status=403)
        assert ET.fromstring(r.content).find("d:valid-sync-token", NS) is not None, bad


def test_tokens_older_than_what_is_kept_are_refused(start_server):
    server = start_server(BASE_CONFIG.replace("users:", "sync: {keep_days: 1}\nusers:"))
    put(server, WORK + "a.ics", event("a"), status=201)
    token = sync(server, WORK)[2]
    server.request("DELETE", WORK + "a.ics", status=204)
    server.stop()
    psql("UPDATE calendar_changes SET changed_at = now() - interval '2 days' WHERE removed")
    again = start_server(BASE_CONFIG.replace("users:", "sync: {keep_days: 1}\nusers:"),
                         reset=False)
    r = sync(again, WORK, token, status=403)
    assert ET.fromstring(r.content).find("d:valid-sync-token", NS) is not None
    assert sync(again, WORK)[0] == []


def test_python_caldav_objects_by_sync_token(server):
    client = caldav.DAVClient(url=server.url + "/", username="alice", password="alice-pw")
    work = client.calendar(url=server.url + WORK)
    work.save_event(event("py-1"))
    work.save_event(event("py-2"))
    objects = work.objects(load_objects=True)
    assert sorted(o.url.path for o in objects) == [WORK + "py-1.ics", WORK + "py-2.ics"]
    token = objects.sync_token
    put(server, WORK + "py-1.ics", event("py-1", "Edited"), status=204)
    server.request("DELETE", WORK + "py-2.ics", status=204)
    put(server, WORK + "py-3.ics", event("py-3"), status=201)
    updated = work.objects_by_sync_token(sync_token=token, load_objects=True)
    by_path = {o.url.path: o for o in updated}
    assert set(by_path) == {WORK + "py-1.ics", WORK + "py-2.ics", WORK + "py-3.ics"}
    assert "Edited" in by_path[WORK + "py-1.ics"].data
    assert by_path[WORK + "py-2.ics"].data is None  # removed
    assert updated.sync_token != token


def test_reader_is_told_of_privacy_changes_only(server):
    put(server, WORK + "x.ics", event("x", "Open"), status=201)
    put(server, WORK + "p.ics", event("p", "Secret", "PRIVATE"), status=201)
    changed, removed, token, _ = sync(server, WORK, auth=BOB)
    assert changed == [WORK + "x.ics"] and removed == []
    before = ctag(server, WORK, auth=BOB)

    # A change to a private item the reader never saw: not reported, the ctag stays.
    put(server, WORK + "p.ics", event("p", "Still secret", "PRIVATE"), status=204)
    assert sync(server, WORK, token, auth=BOB)[:3] == ([], [], token)
    assert ctag(server, WORK, auth=BOB) == before

    # PUBLIC -> PRIVATE is a removal for the reader; PRIVATE -> PUBLIC is new.
    put(server, WORK + "x.ics", event("x", "Now hidden", "PRIVATE"), status=204)
    changed, removed, token, _ = sync(server, WORK, token, auth=BOB)
    assert changed == [] and removed == [WORK + "x.ics"]
    assert ctag(server, WORK, auth=BOB) != before
    put(server, WORK + "x.ics", event("x", "Open again"), status=204)
    changed, removed, token, _ = sync(server, WORK, token, auth=BOB,
                                      props="<d:getetag/><c:calendar-data/>")
    assert changed == [WORK + "x.ics"] and removed == []
    # The owner saw every change.
    assert len(sync(server, WORK)[0]) == 2


def test_ctag_is_stable_over_polls_and_changes_after_a_put(server):
    first = ctag(server, WORK)
    time.sleep(2)
    assert ctag(server, WORK) == first
    put(server, WORK + "c.ics", event("c"), status=201)
    assert ctag(server, WORK) != first
    # Every collection has one, coloured or not.
    ctag(server, "/alice/calendars/home/")
    ctag(server, "/alice/addressbooks/contacts/")
    ctag(server, "/alice/calendars/everything/")


AGG = "/alice/calendars/everything/"


def test_aggregate_covers_its_sources_and_a_new_source_list_restarts(start_server):
    server = start_server()
    put(server, WORK + "w.ics", event("w"), status=201)
    changed, _, token, _ = sync(server, AGG)
    assert changed == [AGG + "work__w.ics"]
    put(server, "/alice/calendars/home/h.ics", event("h"), status=201)
    changed, removed, token, _ = sync(server, AGG, token)
    assert changed == [AGG + "home__h.ics"] and removed == []
    server.stop()
    fewer = BASE_CONFIG.replace("sources: [work, home]", "sources: [work]")
    again = start_server(fewer, reset=False)
    r = sync(again, AGG, token, status=403)
    assert ET.fromstring(r.content).find("d:valid-sync-token", NS) is not None
    assert sync(again, AGG)[0] == [AGG + "work__w.ics"]
