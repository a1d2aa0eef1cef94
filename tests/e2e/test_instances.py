"""Several instances on one database: started at the same moment they all come up, and a mixed
load through all of them gives the answers one instance would."""
import concurrent.futures
import re

from conftest import BASE_CONFIG, Server, reset_database
from test_caldav import event, put

PROPFIND = '<d:propfind xmlns:d="DAV:"><d:prop><d:getetag/><d:sync-token/></d:prop></d:propfind>'


def listing(server, auth=("alice", "alice-pw")):
    r = server.request("PROPFIND", "/alice/calendars/work/", status=207, auth=auth, data=PROPFIND,
                       headers={"Depth": "1"})
    return sorted(re.findall(r"<D:href>([^<]*\.ics)</D:href>", r.text)), \
        re.search(r"<D:sync-token>([^<]*)</D:sync-token>", r.text).group(1)


def test_three_instances_share_one_database():
    reset_database()
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        starts = [pool.submit(Server, BASE_CONFIG, False) for _ in range(3)]
        servers = []
        errors = []
        for f in starts:
            try:
                servers.append(f.result())
            except RuntimeError as e:
                errors.append(str(e))
    try:
        assert not errors, errors
        # Writes through each instance, reads through the others.
        def write(i):
            s = servers[i % 3]
            put(s, f"/alice/calendars/work/e{i}.ics", event(f"e{i}", f"Event {i}"))
            return s.request("GET", f"/alice/calendars/work/e{i}.ics", status=200).headers["ETag"]

        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            tags = list(pool.map(write, range(30)))
        for i, tag in enumerate(tags):
            got = servers[(i + 1) % 3].request("GET", f"/alice/calendars/work/e{i}.ics", status=200)
            assert got.headers["ETag"] == tag
        answers = [listing(s) for s in servers]
        assert answers[0] == answers[1] == answers[2]
        assert len(answers[0][0]) == 30
        # A sync token from one instance is good on another.
        token = answers[0][1]
        put(servers[2], "/alice/calendars/work/late.ics", event("late", "Late"))
        body = ('<d:sync-collection xmlns:d="DAV:"><d:sync-token>' + token +
                '</d:sync-token><d:sync-level>1</d:sync-level><d:prop><d:getetag/></d:prop>'
                '</d:sync-collection>')
        r = servers[1].request("REPORT", "/alice/calendars/work/", status=207, data=body)
        assert re.findall(r"<D:href>([^<]*\.ics)</D:href>", r.text) == ["/alice/calendars/work/late.ics"]
    finally:
        for s in servers:
            s.stop()
