"""Failover under load, through the real binary: a primary with a synchronous standby
(scripts/pg-pair.sh), writers, readers, feed subscribers and invitations running; the primary's
processes are killed, the standby is promoted, and a fresh standby of the new primary takes the
old one's place, for a few rounds.

What must hold: while no primary answers, requests answer 503 with Retry-After within their
deadlines, never anything else; readiness says not ready; writes resume on the promoted primary
without a restart; no acknowledged write is lost, and every client reads its own writes; the
outbox resumes there, losing no invitation and no answer's write-back. The figures go to
standard output (pytest -s).
"""
import collections
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import requests
from aiosmtpd.controller import Controller

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from conftest import ROOT, Server, free_port  # noqa: E402
from test_caldav import event  # noqa: E402
from test_faults import cluster_pids, signal_all  # noqa: E402
from test_scheduling import Recorder, invitation  # noqa: E402

PG_SH = os.path.join(ROOT, "scripts", "pg.sh")
PAIR_SH = os.path.join(ROOT, "scripts", "pg-pair.sh")
ROUNDS = 3
WRITERS = 4
POOL_WAIT, CONNECT, RESULT = 2, 2, 3
# The longest a request may wait: for a free connection, then for a new one or an answer.
BOUND = POOL_WAIT + max(CONNECT, RESULT) + 3
ALICE, BOB = ("alice", "alice-pw"), ("bob", "bob-pw")
ALLOWED = {"PUT": {201, 204, 503}, "GET": {200, 503}, "FEED": {200, 304, 503},
           "READY": {200, 503}}

CONFIG = """
server:
  bind_address: 127.0.0.1:@PORT@
  email_domain: example.org
  metrics_address: 127.0.0.1:{metrics}
database:
  {urls}
  max_connections: 8
  pool_wait_seconds: {pool_wait}
  connect_timeout_seconds: {connect}
  statement_timeout_seconds: {result}
  result_timeout_seconds: {result}
smtp:
  host: 127.0.0.1
  port: {smtp}
users:
  - {{name: alice, password: alice-pw}}
  - {{name: bob, password: bob-pw}}
calendars:
  - id: work
    owner: alice
    access: [{{ics: all}}]
  - id: team
    owner: bob
"""


def cluster(pair_dir, name):
    return os.path.join(pair_dir, name)


class Load:
    """Writers that read back what they wrote, a feed subscriber and a readiness probe, each
    on its own thread, recording every answer."""

    def __init__(self, server):
        self.server = server
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.answers = []  # (kind, status, seconds, retry_after, finished_at)
        self.acked = []  # paths whose PUT was acknowledged
        self.unread = []  # (path, status) of a GET after an acknowledged PUT that missed it
        self.threads = [threading.Thread(target=self.write, args=(i,)) for i in range(WRITERS)]
        self.threads += [threading.Thread(target=self.poll_feed),
                         threading.Thread(target=self.probe)]
        self.counter = collections.Counter()

    def call(self, kind, method, path, **kw):
        started = time.monotonic()
        try:
            r = requests.request(method, self.server.url + path, timeout=BOUND + 5,
                                 allow_redirects=False, **kw)
            status, retry, text = r.status_code, r.headers.get("Retry-After"), r.text
            etag = r.headers.get("ETag")
        except requests.RequestException as e:
            status, retry, text, etag = 0, None, str(e), None
        now = time.monotonic()
        with self.lock:
            self.answers.append((kind, status, now - started, retry, now, text[:200]))
        return status, text, etag

    def write(self, writer):
        n = 0
        while not self.stop.is_set():
            n += 1
            path = f"/alice/calendars/work/w{writer}-{time.monotonic_ns()}.ics"
            uid = os.path.basename(path)[:-4]
            status, _, _ = self.call("PUT", "PUT", path, auth=ALICE,
                                     data=event(uid).encode(),
                                     headers={"Content-Type": "text/calendar"})
            if status not in (201, 204):
                time.sleep(0.05)
                continue
            with self.lock:
                self.acked.append(path)
            got, text, _ = self.call("GET", "GET", path, auth=ALICE)
            if got != 503 and (got != 200 or f"UID:{uid}" not in text):
                with self.lock:
                    self.unread.append((path, got))

    def poll_feed(self):
        tag = None
        while not self.stop.is_set():
            headers = {"If-None-Match": tag} if tag else {}
            status, _, etag = self.call("FEED", "GET", "/public/alice/work.ics", headers=headers)
            if status == 200:
                tag = etag
            time.sleep(0.02)

    def probe(self):
        while not self.stop.is_set():
            self.call("READY", "GET", "/readyz")
            time.sleep(0.1)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(BOUND + 10)


def feed_rate(server, tag, seconds=2.0):
    """Feed requests per second one client makes, with or without the tag."""
    session = requests.Session()
    headers = {"If-None-Match": tag} if tag else {}
    want = 304 if tag else 200
    count = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        r = session.get(server.url + "/public/alice/work.ics", headers=headers, timeout=BOUND)
        assert r.status_code == want, r.status_code
        count += 1
    return count / seconds


def read_requests(metrics):
    """Requests that read from the standby and from the primary so far."""
    text = requests.get(f"http://127.0.0.1:{metrics}/metrics", timeout=BOUND).text
    found = dict(re.findall(r'velmorin_db_read_requests_total\{server="(\w+)"\} (\d+)', text))
    return int(found.get("standby", 0)), int(found.get("primary", 0))


def test_failover_under_load_loses_nothing_and_answers_only_2xx_and_503():
    pair_dir = tempfile.mkdtemp(prefix="vp-", dir="/tmp")
    # The clusters' owner (postgres, when the tests run as root) must reach their directories.
    os.chmod(pair_dir, 0o755)
    # pg-pair.sh starts DIR/primary and DIR/standby; the rounds swap their roles.
    ports = {"primary": free_port(), "standby": free_port()}
    recorder = Recorder()
    smtp = Controller(recorder, hostname="127.0.0.1", port=free_port())
    smtp.start()
    server = None
    try:
        out = subprocess.run([PAIR_SH, "start", pair_dir, str(ports["primary"]),
                              str(ports["standby"])],
                             check=True, capture_output=True, text=True, timeout=120).stdout
        # Both lines: the writable host of the two, and the standby first for reads.
        urls = "\n  ".join(out.splitlines())
        metrics = free_port()
        server = Server(CONFIG.format(urls=urls, pool_wait=POOL_WAIT, connect=CONNECT,
                                      result=RESULT, smtp=smtp.port, metrics=metrics),
                        reset=False)
        primary, standby = "primary", "standby"
        resumed = []
        invited = []
        load = None
        for round_ in range(ROUNDS):
            reads_before = read_requests(metrics)
            with Load(server) as load:
                # An invitation and an attendee's answer before the loss, so that the outbox
                # holds work when the primary goes.
                uid = f"plan-{round_}"
                r = server.request("PUT", f"/alice/calendars/work/{uid}.ics", auth=ALICE,
                                   data=invitation(uid).encode(),
                                   headers={"Content-Type": "text/calendar"})
                assert r.status_code == 201, r.text
                invited.append(uid)
                # The invitation may have been delivered into bob's calendar already.
                r = server.request("PUT", f"/bob/calendars/team/{uid}.ics", auth=BOB,
                                   data=invitation(uid, partstat="ACCEPTED").encode(),
                                   headers={"Content-Type": "text/calendar"})
                assert r.status_code in (201, 204), r.text
                time.sleep(1.5)
                signal_all(cluster_pids(os.path.join(cluster(pair_dir, primary), "data")),
                           signal.SIGKILL)
                lost_at = time.monotonic()
                time.sleep(1.0)
                subprocess.run([PG_SH, "promote", cluster(pair_dir, standby)], check=True,
                               capture_output=True, timeout=60)
                promoted_at = time.monotonic()
                deadline = promoted_at + 20
                while time.monotonic() < deadline:
                    with load.lock:
                        first = [a[4] for a in load.answers
                                 if a[0] == "PUT" and a[1] in (201, 204) and a[4] > promoted_at]
                    if first:
                        resumed.append(min(first) - promoted_at)
                        break
                    time.sleep(0.02)
                else:
                    raise AssertionError("no write succeeded after the promotion")
                time.sleep(1.0)
            answers = load.answers
            for kind, status, seconds, retry, _, text in answers:
                assert status in ALLOWED[kind], (kind, status, text)
                assert seconds < BOUND, (kind, seconds)
                if status == 503 and kind != "READY":
                    assert retry == "2", (kind, text)
            outage = [a for a in answers if lost_at < a[4] < promoted_at]
            assert any(a[0] == "READY" and a[1] == 503 for a in outage), "readiness stayed ready"
            assert load.unread == [], load.unread
            counts = collections.Counter((a[0], a[1]) for a in answers)
            standby_reads, primary_reads = (after - before for after, before in
                                            zip(read_requests(metrics), reads_before))
            print(f"round {round_ + 1}: writes resumed {resumed[-1] * 1000:.0f} ms after the "
                  f"promotion; answers {dict(sorted(counts.items()))}; reads served by the standby: "
                  f"{standby_reads} of {standby_reads + primary_reads}")
            assert standby_reads > 0
            acked = list(load.acked)
            # The dead primary's place: a fresh synchronous standby of the promoted one.
            subprocess.run([PG_SH, "standby", cluster(pair_dir, primary), str(ports[primary]),
                            cluster(pair_dir, standby)], check=True, capture_output=True,
                           timeout=120)
            primary, standby = standby, primary

            stored = set(subprocess.run(
                ["psql", "-qAt", "-h", cluster(pair_dir, primary), "-p", str(ports[primary]),
                 "-U", "velmorin", "-d", "velmorin", "-c",
                 "SELECT path FROM calendar_objects"],
                check=True, capture_output=True, text=True).stdout.split())
            lost = [p for p in acked if p not in stored]
            print(f"round {round_ + 1}: {len(acked)} writes acknowledged, {len(lost)} lost")
            assert lost == []

        # The outbox went on on the promoted primaries: every invitation mailed to both
        # attendees, every answer written back into the organizer's copy.
        deadline = time.monotonic() + 30
        want = {(uid, rcpt) for uid in invited for rcpt in ("bob@example.org",
                                                            "dave@elsewhere.org")}
        while True:
            with recorder.lock:
                got = collections.Counter(
                    (re.search(r"UID:(plan-\d+)", text).group(1), rcpts[0])
                    for _, rcpts, text in recorder.mails if "UID:plan-" in text)
            if want <= set(got) or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        assert want - set(got) == set(), "invitations lost"
        print(f"invitations: {len(want)} mails due, {sum(got.values())} sent "
              f"({sum(got.values()) - len(got)} twice: mail is at least once)")
        for uid in invited:
            deadline = time.monotonic() + 30
            while "PARTSTAT=ACCEPTED" not in server.request(
                    "GET", f"/alice/calendars/work/{uid}.ics", auth=ALICE).text:
                assert time.monotonic() < deadline, f"the answer to {uid} was not written back"
                time.sleep(0.2)

        # Where reads go once the pair is whole again: feeds and reads of earlier writes on the
        # standby, a read right after its write wherever it is seen.
        session = requests.Session()
        phases = {
            "feed": lambda i: session.get(server.url + "/public/alice/work.ics", timeout=BOUND),
            "GET": lambda i: session.get(server.url + acked[i % len(acked)], auth=ALICE,
                                         timeout=BOUND),
        }
        time.sleep(0.5)
        for name, request in phases.items():
            before = read_requests(metrics)
            for i in range(50):
                assert request(i).status_code == 200
            standby_reads, primary_reads = (after - b for after, b in
                                            zip(read_requests(metrics), before))
            print(f"{name}: {standby_reads} of {standby_reads + primary_reads} served by the "
                  "standby")
            assert standby_reads > 0
        before = read_requests(metrics)
        for i in range(20):
            path = f"/alice/calendars/work/ryw-{i}.ics"
            assert session.put(server.url + path, data=event(f"ryw-{i}").encode(), auth=ALICE,
                               headers={"Content-Type": "text/calendar"},
                               timeout=BOUND).status_code == 201
            got = session.get(server.url + path, auth=ALICE, timeout=BOUND)
            assert got.status_code == 200 and f"UID:ryw-{i}" in got.text
        standby_reads, primary_reads = (after - b for after, b in
                                        zip(read_requests(metrics), before))
        print(f"GET right after its PUT: 20 of 20 saw the PUT; {standby_reads} of "
              f"{standby_reads + primary_reads} read on the standby")

        tag = requests.get(server.url + "/public/alice/work.ics", timeout=BOUND).headers["ETag"]
        objects = len(stored)
        revalidated, rendered = feed_rate(server, tag), feed_rate(server, None)
        print(f"writes resumed after the promotion: median {statistics.median(resumed) * 1000:.0f}"
              f" ms of {', '.join(f'{s * 1000:.0f}' for s in resumed)}")
        print(f"feed of {objects} objects: {revalidated:.0f} requests/s answered 304, "
              f"{rendered:.0f}/s rendered whole")
        assert "alice-pw" not in server.log()
    finally:
        if server is not None:
            server.stop()
        smtp.stop()
        for name in ports:
            subprocess.run([PG_SH, "stop", cluster(pair_dir, name)], capture_output=True,
                           timeout=60)
        shutil.rmtree(pair_dir, ignore_errors=True)
