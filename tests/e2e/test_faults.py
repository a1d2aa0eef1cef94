"""A frozen PostgreSQL through the real binary: bounded 503 answers, then recovery.

The test runs its own cluster, stops the postmaster and every backend with SIGSTOP, and resumes
them whatever happens.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import requests

from conftest import ROOT, Server, free_port

PG_SH = os.path.join(ROOT, "scripts", "pg.sh")
POOL_WAIT, CONNECT, RESULT = 2, 2, 3
# The longest a request may wait: for a free connection, then for a new one or an answer.
BOUND = POOL_WAIT + max(CONNECT, RESULT) + 3

CONFIG = f"""
server:
  bind_address: 127.0.0.1:@PORT@
database:
  url: "{{url}}"
  max_connections: 2
  pool_wait_seconds: {POOL_WAIT}
  connect_timeout_seconds: {CONNECT}
  result_timeout_seconds: {RESULT}
users:
  - {{name: alice, password: alice-pw}}
calendars:
  - id: work
    owner: alice
"""


def cluster_pids(data_dir):
    """The postmaster, then every process it started."""
    with open(os.path.join(data_dir, "postmaster.pid")) as f:
        postmaster = int(f.readline())
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == postmaster:
            children.append(int(entry))
    return [postmaster] + children


def signal_all(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def timed(method, url, **kw):
    """(status, body, seconds) of one request; status 0 when it got no answer."""
    started = time.monotonic()
    try:
        r = requests.request(method, url, allow_redirects=False, timeout=BOUND + 10, **kw)
        return r.status_code, r.text, time.monotonic() - started
    except requests.RequestException as e:
        return 0, str(e), time.monotonic() - started


def test_frozen_database_answers_503_in_time_and_the_server_recovers():
    pg_dir = tempfile.mkdtemp(prefix="vf-", dir="/tmp")
    pids = []
    server = None
    try:
        url = subprocess.run([PG_SH, "start", pg_dir, str(free_port())], check=True,
                             capture_output=True, text=True, timeout=60).stdout.strip()
        server = Server(CONFIG.replace("{url}", url), reset=False)
        alice = ("alice", "alice-pw")
        depth1 = {"Depth": "1"}
        status, body, _ = timed("PROPFIND", server.url + "/alice/calendars/work/", auth=alice,
                                headers=depth1)
        assert status == 207, body

        pids = cluster_pids(os.path.join(pg_dir, "data"))
        signal_all(pids, signal.SIGSTOP)

        # More database requests than connections: some wait for the pool, the others for a
        # session that never answers or a connection that is never accepted.
        results = []
        lock = threading.Lock()

        def call(method, path, **kw):
            r = timed(method, server.url + path, **kw)
            with lock:
                results.append((method, path) + r)

        threads = [threading.Thread(target=call, args=("PROPFIND", "/alice/calendars/work/"),
                                    kwargs={"auth": alice, "headers": depth1})
                   for _ in range(5)]
        for t in threads:
            t.start()
        time.sleep(0.5)

        # Meanwhile what needs no database answers at once.
        for method, path, want in [("GET", "/.well-known/caldav", 401),
                                   ("PROPFIND", "//alice/", 301)]:
            status, body, seconds = timed(method, server.url + path)
            assert status == want, (path, body)
            assert seconds < 1, (path, seconds)

        for t in threads:
            t.join(BOUND + 15)
        assert len(results) == len(threads)
        for method, path, status, body, seconds in results:
            assert status == 503, (method, path, body)
            assert body.startswith("503 Service Unavailable: database "), body
            assert seconds < BOUND, (method, path, seconds)

        signal_all(pids, signal.SIGCONT)
        deadline = time.monotonic() + 10
        while True:
            status, body, _ = timed("PROPFIND", server.url + "/alice/calendars/work/",
                                    auth=alice, headers=depth1)
            if status == 207 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        assert status == 207, body
        assert "alice-pw" not in server.log()
    finally:
        signal_all(pids, signal.SIGCONT)
        if server is not None:
            server.stop()
        subprocess.run([PG_SH, "stop", pg_dir], capture_output=True, timeout=60)
        shutil.rmtree(pg_dir, ignore_errors=True)


def test_stopped_or_full_database_answers_503_with_retry_after_and_readiness_says_why():
    pg_dir = tempfile.mkdtemp(prefix="vf-", dir="/tmp")
    server = None
    port = free_port()
    try:
        url = subprocess.run([PG_SH, "start", pg_dir, str(port)], check=True,
                             capture_output=True, text=True, timeout=60).stdout.strip()
        server = Server(CONFIG.replace("{url}", url), reset=False)
        alice = ("alice", "alice-pw")
        calendar = "/alice/calendars/work/"
        assert server.request("PROPFIND", calendar, auth=alice, headers={"Depth": "1"}).ok

        def outage_answers(reason):
            for method, path, kw in [("PROPFIND", calendar, {"headers": {"Depth": "1"}}),
                                     ("PUT", calendar + "a.ics",
                                      {"data": "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"}),
                                     ("GET", calendar + "a.ics", {})]:
                status, body, seconds = timed(method, server.url + path, auth=alice, **kw)
                r = requests.request(method, server.url + path, auth=alice, timeout=BOUND, **kw)
                assert (status, r.status_code) == (503, 503), (method, body)
                assert body == f"503 Service Unavailable: {reason}\n", body
                assert r.headers.get("Retry-After") == "2", r.headers
                assert seconds < BOUND, (method, seconds)
            ready = requests.get(server.url + "/readyz", timeout=BOUND)
            assert (ready.status_code, ready.text) == (503, f"not ready: {reason}\n")

        # Every connection of the database taken: the pool's sessions are ended and a new one
        # finds no room.
        def admin(sql):
            return subprocess.run(["psql", "-qAt", "-v", "ON_ERROR_STOP=1", "-h", pg_dir, "-p",
                                   str(port), "-U", "postgres", "-d", "postgres", "-c", sql],
                                  check=True, capture_output=True, text=True).stdout.strip()

        admin("ALTER DATABASE velmorin CONNECTION LIMIT 0")
        # Ending a session only signals its backend; the outage begins once none is left, which
        # on a busy machine can be a while after the call returns.
        deadline = time.monotonic() + 30
        while admin("SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity "
                    "WHERE datname = 'velmorin'") != "0":
            assert time.monotonic() < deadline, "the database's sessions did not end"
            time.sleep(0.1)
        outage_answers("database unavailable: too many connections")
        admin("ALTER DATABASE velmorin CONNECTION LIMIT -1")
        assert server.request("PROPFIND", calendar, auth=alice, headers={"Depth": "1"}).ok

        subprocess.run([PG_SH, "stop", pg_dir], check=True, capture_output=True, timeout=60)
        outage_answers("database unavailable: connection refused")
        assert "alice-pw" not in server.log()
    finally:
        if server is not None:
            server.stop()
        subprocess.run([PG_SH, "stop", pg_dir], capture_output=True, timeout=60)
        shutil.rmtree(pg_dir, ignore_errors=True)
