"""Running as a service: health probes, an orderly stop, the access log, log levels and the
--version and --check command lines, through the real binary."""
import base64
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import requests

from conftest import BASE_CONFIG, DB_URL, Server, free_port, run_binary
from test_caldav import event, put
from test_faults import PG_SH, cluster_pids, signal_all
from test_startup import LOG_PREFIX, check_failure, write_config

ALICE = "Basic " + base64.b64encode(b"alice:alice-pw").decode()
ACCESS = re.compile(r"access: (\S+) (\S+) (\d{3}) (\d+) (\d+\.\d)ms (\S+)$")


def access_lines(log):
    return [ACCESS.search(line).groups() for line in log.splitlines() if ACCESS.search(line)]


def wait_for(predicate, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def probe(server, path, method="GET"):
    r = requests.request(method, server.url + path, timeout=10)
    return r.status_code, r.text


def test_probes_need_no_credentials_and_readiness_follows_the_database():
    """readyz answers 503 while PostgreSQL is frozen and while it is down, and 200 once it is
    back; healthz answers 200 throughout."""
    pg_dir = tempfile.mkdtemp(prefix="vs-", dir="/tmp")
    port = free_port()
    pids = []
    server = None
    try:
        url = subprocess.run([PG_SH, "start", pg_dir, str(port)], check=True, capture_output=True,
                             text=True, timeout=60).stdout.strip()
        server = Server(f"""
server:
  bind_address: 127.0.0.1:@PORT@
database:
  url: "{url}"
users:
  - {{name: alice, password: alice-pw}}
""", reset=False)
        assert probe(server, "/healthz") == (200, "ok\n")
        assert probe(server, "/readyz") == (200, "ready\n")
        r = requests.head(server.url + "/readyz", timeout=10)
        assert (r.status_code, r.headers["Content-Length"], r.text) == (200, "6", "")
        r = requests.post(server.url + "/readyz", timeout=10)
        assert r.status_code == 405 and r.headers["Allow"] == "GET, HEAD"
        # Wrong credentials do not stand in the way either.
        r = requests.get(server.url + "/healthz", auth=("alice", "wrong"), timeout=10)
        assert r.status_code == 200

        pids = cluster_pids(os.path.join(pg_dir, "data"))
        signal_all(pids, signal.SIGSTOP)
        started = time.monotonic()
        assert probe(server, "/readyz") == (503, "not ready: database did not answer within 2 s\n")
        assert time.monotonic() - started < 4
        assert probe(server, "/healthz") == (200, "ok\n")
        signal_all(pids, signal.SIGCONT)
        assert wait_for(lambda: probe(server, "/readyz") == (200, "ready\n"))

        subprocess.run([PG_SH, "stop", pg_dir], check=True, capture_output=True, timeout=60)
        status, body = probe(server, "/readyz")
        assert (status, body) == (503, "not ready: database unavailable: connection refused\n")
        subprocess.run([PG_SH, "start", pg_dir, str(port)], check=True, capture_output=True,
                       timeout=60)
        assert wait_for(lambda: probe(server, "/readyz") == (200, "ready\n"))

        log = server.log()
        assert "readiness: the database does not answer: " in log
        assert "readiness: the database answers again" in log
        assert [g[:3] for g in access_lines(log)][:2] == [("GET", "/healthz", "200"),
                                                          ("GET", "/readyz", "200")]
    finally:
        signal_all(pids, signal.SIGCONT)
        if server is not None:
            server.stop()
        subprocess.run([PG_SH, "stop", pg_dir], capture_output=True, timeout=60)
        shutil.rmtree(pg_dir, ignore_errors=True)


def slow_put(server, path):
    """A PUT whose head and first half of the body are sent; returns the socket and the rest."""
    body = event("slow-1").encode()
    half = len(body) // 2
    s = socket.create_connection(("127.0.0.1", server.port), timeout=15)
    s.sendall(f"PUT {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {ALICE}\r\n"
              f"Content-Type: text/calendar\r\nContent-Length: {len(body)}\r\n\r\n".encode()
              + body[:half])
    return s, body[half:]


def read_answer(s):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data.decode()
        data += chunk


def exited(proc, seconds):
    try:
        return proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        return None


def test_sigterm_finishes_the_request_in_progress_then_exits_0(server):
    idle = socket.create_connection(("127.0.0.1", server.port), timeout=5)
    s, rest = slow_put(server, "/alice/calendars/work/slow.ics")
    time.sleep(0.3)
    server.proc.send_signal(signal.SIGTERM)

    # No new connections, and the idle one is closed at once, while the PUT still waits.
    assert wait_for(lambda: "received SIGTERM: stopping" in server.log(), 5)
    assert idle.recv(1) == b""
    try:
        socket.create_connection(("127.0.0.1", server.port), timeout=2).close()
        refused = False
    except OSError:
        refused = True
    assert refused
    assert server.proc.poll() is None

    s.sendall(rest)
    answer = read_answer(s)
    assert answer.startswith("HTTP/1.1 201 "), answer
    assert "\r\nConnection: close\r\n" in answer
    assert exited(server.proc, 10) == 0
    log = server.log()
    assert log.rstrip().endswith(" stopped"), log
    assert ("PUT", "/alice/calendars/work/slow.ics", "201") in [g[:3] for g in access_lines(log)]
    for line in log.splitlines():
        assert LOG_PREFIX.match(line), line
    # The object was stored: a new start finds it.
    again = Server(BASE_CONFIG, reset=False)
    try:
        again.request("GET", "/alice/calendars/work/slow.ics", status=200)
    finally:
        again.stop()


def test_a_second_signal_ends_the_stop_at_once(server):
    s, _ = slow_put(server, "/alice/calendars/work/never.ics")
    time.sleep(0.3)
    server.proc.send_signal(signal.SIGTERM)
    assert wait_for(lambda: "received SIGTERM: stopping" in server.log(), 5)
    assert server.proc.poll() is None
    server.proc.send_signal(signal.SIGINT)
    assert exited(server.proc, 3) == 1
    assert "received SIGINT again: exiting at once" in server.log()
    s.close()


MULTIGET = """<?xml version="1.0"?>
<c:calendar-multiget xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">
  <d:prop><d:getetag/></d:prop>
  <d:href>/alice/calendars/work/a.ics</d:href><d:href>/alice/calendars/work/b.ics</d:href>
</c:calendar-multiget>"""


def test_access_log_and_log_levels(start_server):
    """One access line per request at every level; warn drops the per-operation lines."""
    for level, operations in [("info", True), ("warn", False)]:
        s = start_server(BASE_CONFIG.replace("  email_domain: example.org\n",
                                             f"  email_domain: example.org\n  log_level: {level}\n"))
        put(s, "/alice/calendars/work/a.ics", event("a-1"))
        put(s, "/alice/calendars/work/b.ics", event("b-1"))
        r = s.request("REPORT", "/alice/calendars/work/", status=207, data=MULTIGET,
                      headers={"Depth": "1", "Content-Type": "application/xml"})
        s.request("PROPFIND", "/alice/", auth=None, status=401)
        s.request("GET", "/alice/calendars/work/%0a", status=404)
        s.request("GET", "/alice/calendars/work/x%20200%200%201.0ms%20bob%E2%80%A8", status=404)
        # The line is written once the answer is out, which may be just after the client read it.
        assert wait_for(lambda: sum(g[0] == "GET" for g in access_lines(s.log())) == 2, 5), \
            s.log()
        log = s.log()
        assert ("GetCalendarObject /alice/calendars/work/a.ics" in log) == operations, level
        assert ("[user: alice] REPORT /alice/calendars/work/" in log) == operations, level
        lines = access_lines(log)
        report = [g for g in lines if g[0] == "REPORT"]
        assert len(report) == 1, lines
        assert report[0][1:4] == ("/alice/calendars/work/", "207", str(len(r.content)))
        assert report[0][5] == "alice"
        assert ("PROPFIND", "/alice/", "401") in [g[:3] for g in lines]
        assert [g[5] for g in lines if g[0] == "PROPFIND"] == ["-"]
        # What the client sent can neither split the line nor forge a field.
        gets = [g[:3] for g in lines if g[0] == "GET"]
        assert ("GET", "/alice/calendars/work/%0A", "404") in gets, lines
        assert ("GET", "/alice/calendars/work/x%20200%200%201.0ms%20bob%E2%80%A8", "404") in gets
        assert sum(1 for g in lines if g[0] == "PUT") == 2
        s.stop()

    quiet = start_server(BASE_CONFIG.replace("  email_domain: example.org\n",
                                             "  email_domain: example.org\n  access_log: false\n"))
    quiet.request("PROPFIND", "/alice/", status=207, headers={"Depth": "0"})
    quiet.stop()
    log = quiet.log()
    assert "access: " not in log
    assert "[user: alice] PROPFIND /alice/" in log


def test_version_and_check():
    out = run_binary(["--version"], tempfile.mkdtemp())
    assert out.returncode == 0
    assert re.fullmatch(r"velmorin \d+\.\d+\.\d+\n", out.stdout), out.stdout

    # The check never connects: an unreachable database is fine.
    good = write_config("""
database: {url: "postgres://velmorin@127.0.0.1:1/velmorin?sslmode=disable"}
users:
  - {name: alice, password: a}
  - {name: bob, password_cmd: "echo from-cmd > ran; echo pw"}
calendars: [{id: work, owner: alice}]
""")
    out = run_binary(["--check", "-c", "config.yaml"], good)
    assert (out.returncode, out.stdout) == (0, "configuration OK\n"), out.stderr
    # password_cmd ran, in the working directory as at start-up.
    with open(os.path.join(good, "ran")) as f:
        assert f.read() == "from-cmd\n"

    # Unknown keys are listed and leave the status 0; with an error as well, the status is 1.
    typos = write_config("""
database: {url: "postgres://velmorin@127.0.0.1:1/velmorin?sslmode=disable"}
users:
  - {name: alice, password: a}
calendars:
  - {id: work, owner: alice, acess: [{user: bob, mode: read}]}
addressbooks: [{id: contacts, owner: alice}]
""")
    out = run_binary(["--check", "-c", "config.yaml"], typos)
    assert (out.returncode, out.stdout) == (0, (
        "WARNING: unknown key `acess` at line 6; did you mean `access`?\n"
        "WARNING: unknown key `addressbooks` at line 7; did you mean `address_books`?\n"
        "configuration OK\n")), out.stderr
    with open(os.path.join(typos, "config.yaml"), "a") as f:
        f.write("server: {default_class: secret}\n")
    out = run_binary(["--check", "-c", "config.yaml"], typos)
    assert out.returncode == 1 and "Invaldi Config, default_class" in out.stdout + out.stderr

    for text, message in [
        ("server: {default_class: confidential}\n",
         "failed to load config: Invaldi Config, default_class"),
        ("users: [{name: healthz, password: a}]\n",
         'failed to load config: user name "healthz" is reserved for a path of the server'),
        ("server: {log_level: debug}\n", "failed to load config: line 1: invalid server.log_level"),
        ('users: [{name: alice, password_cmd: "exit 3"}]\n',
         "failed to initialize database backend: failed to run password command for alice: "
         "exit status 3"),
        ('users: [{name: alice, password_cmd: "true"}]\n',
         "failed to initialize database backend: password command for alice printed no password"),
        ("database: {url: \"host=x port=notaport =\"}\n",
         "failed to initialize database backend: failed to connect to postgres: "),
        ("users: [{name: a, password: x}]\ncalendars: [{id: w, owner: a}]\n"
         "aggregates: [{id: w, owner: a, sources: [w]}]\n",
         "aggregate /a/calendars/w/ collides with real calendar path"),
    ]:
        d = write_config(text)
        check_failure(["--check", "-c", os.path.join(d, "config.yaml")], tempfile.mkdtemp(),
                      message)
    check_failure(["--check", "-c", "/nonexistent.yaml"], tempfile.mkdtemp(),
                  "failed to load config: open /nonexistent.yaml: no such file or directory")
    # Any other command line keeps the old rule: config.yaml in the working directory.
    for args in (["--check"], ["--version", "-c", "x"], ["--check", "-c"]):
        check_failure(args, tempfile.mkdtemp(), "failed to load config: open config.yaml")


def test_reserved_user_names_stop_the_start():
    for name in ("public", "healthz", "readyz", "respond", ".well-known"):
        d = write_config(f"""
database: {{url: "{DB_URL}"}}
users: [{{name: alice, password: a}}, {{name: {name}, password: b}}]
""")
        check_failure([], d, f'failed to load config: user name "{name}" is reserved')
