"""Hostile framings through the real binary: answered and closed, never the end of the process."""
import base64
import resource
import select
import socket
import time

import pytest

from conftest import BASE_CONFIG

ALICE = "Basic " + base64.b64encode(b"alice:alice-pw").decode()
WRONG = "Basic " + base64.b64encode(b"alice:wrong").decode()

# A trailer field longer than Boost.Beast's fields can hold (16-bit lengths): its parser throws.
# With a login, since the body of a request without one is never read.
TRAILER_FIELD_TOO_LONG = (b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                          b"Authorization: " + ALICE.encode() + b"\r\n\r\n"
                          b"0\r\nX: " + b"a" * 65535 + b"\r\n\r\n")

PROPFIND_WORK = ('<?xml version="1.0"?><d:propfind xmlns:d="DAV:">'
                 "<d:prop><d:resourcetype/></d:prop></d:propfind>")


def raw_exchange(port, request, timeout=10):
    """Sends `request` on a new connection and returns all the server wrote until it closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(request)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may answer before it has read everything
        received = b""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += chunk
        return received


def test_trailer_field_too_long_is_answered_and_the_server_lives(server):
    answer = raw_exchange(server.port, TRAILER_FIELD_TOO_LONG)
    status_line = answer.split(b"\r\n", 1)[0]
    assert status_line in (b"HTTP/1.1 431 Request Header Fields Too Large",
                           b"HTTP/1.1 400 Bad Request"), (answer[:200], server.log()[-2000:])
    assert b"\r\nConnection: close\r\n" in answer

    time.sleep(0.2)
    assert server.proc.poll() is None, "velmorin exited: " + server.log()
    assert "terminate" not in server.log()

    # A new connection is served as usual, with a login.
    server.request("PROPFIND", "/alice/calendars/work/", status=207, data=PROPFIND_WORK,
                   headers={"Depth": "0", "Content-Type": "application/xml"})



def read_head(sock, timeout=5):
    """Reads from `sock` until one answer head is complete; returns it ("" when none came)."""
    sock.settimeout(timeout)
    received = b""
    deadline = time.time() + timeout
    while b"\r\n\r\n" not in received and time.time() < deadline:
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        received += chunk
    return received.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def connect(port, source="127.0.0.1"):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def put_head(path, auth=None, length=1000000, extra=""):
    head = f"PUT {path} HTTP/1.1\r\nHost: x\r\nContent-Length: {length}\r\n"
    head += "Content-Type: text/calendar\r\n" + extra
    if auth:
        head += f"Authorization: {auth}\r\n"
    return (head + "\r\n").encode()


@pytest.mark.parametrize("path,auth,extra,status_line,field", [
    ("/alice/calendars/work/x.ics", None, "", "HTTP/1.1 401 Unauthorized",
     'WWW-Authenticate: Basic realm="CalDAV Server"'),
    ("/alice/calendars/work/x.ics", None, "Expect: 100-continue\r\n",
     "HTTP/1.1 401 Unauthorized", 'WWW-Authenticate: Basic realm="CalDAV Server"'),
    ("/alice/calendars/work/x.ics", WRONG, "", "HTTP/1.1 401 Unauthorized", None),
    ("/public/alice/work.ics", None, "", "HTTP/1.1 405 Method Not Allowed",
     "Allow: GET, HEAD, OPTIONS"),
], ids=["no-login", "no-login-expect", "wrong-password", "public-feed"])
def test_bodies_are_not_read_before_login(server, path, auth, extra, status_line, field):
    with connect(server.port) as s:
        s.sendall(put_head(path, auth, extra=extra))  # the body never comes
        began = time.time()
        head = read_head(s)
        assert time.time() - began < 3, "the answer waited for the body"
    assert head.split("\r\n")[0] == status_line, head
    assert "Connection: close" in head.split("\r\n")
    if field:
        assert field in head.split("\r\n"), head


def test_login_gets_the_body_asked_for(server):
    with connect(server.port) as s:
        s.sendall(put_head("/alice/calendars/work/x.ics", ALICE, extra="Expect: 100-continue\r\n"))
        assert read_head(s).startswith("HTTP/1.1 100 Continue"), server.log()[-2000:]


def test_public_feeds_are_read_only(server):
    for method in ("PUT", "DELETE", "PROPFIND", "POST"):
        r = server.request(method, "/public/alice/work.ics", status=405, auth=None, data="x")
        assert r.headers["Allow"] == "GET, HEAD, OPTIONS"
    r = server.request("GET", "/public/alice/work.ics", status=200, auth=None)
    assert r.text.startswith("BEGIN:VCALENDAR")


@pytest.mark.parametrize("request_bytes,status_line", [
    # The body would otherwise be read as a request of its own.
    (b"PUT /public/alice/work.ics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n"
     b"GET /alice/ HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 501 Not Implemented"),
    (b"PUT /alice/calendars/work/x.ics HTTP/1.1\r\nHost: x\r\n"
     b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", b"HTTP/1.1 501 Not Implemented"),
    (b"GET /public/alice/work.ics HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n",
     b"HTTP/1.1 400 Bad Request"),
], ids=["identity", "gzip-chunked", "folded-line"])
def test_unsupported_framings_are_refused(server, request_bytes, status_line):
    answer = raw_exchange(server.port, request_bytes)
    assert answer.split(b"\r\n", 1)[0] == status_line, answer[:300]
    assert answer.count(b"HTTP/1.1 ") == 1, answer


def test_buffered_bodies_are_capped(start_server):
    server = start_server(BASE_CONFIG.replace(
        "  email_domain: example.org\n",
        "  email_domain: example.org\n  max_request_bytes: 1000000\n"
        "  max_buffered_bytes: 1500000\n"))
    with connect(server.port) as holder:
        holder.sendall(put_head("/alice/calendars/work/big.ics", ALICE,
                                extra="Expect: 100-continue\r\n"))
        assert read_head(holder).startswith("HTTP/1.1 100 Continue")
        holder.sendall(b"x" * 100000)
        with connect(server.port) as second:
            second.sendall(put_head("/alice/calendars/work/other.ics", ALICE))
            head = read_head(second)
        lines = head.split("\r\n")
        assert lines[0] == "HTTP/1.1 503 Service Unavailable", head
        assert "Retry-After: 1" in lines and "Connection: close" in lines
        holder.sendall(b"x" * 900000)
        assert not read_head(holder, timeout=10).startswith("HTTP/1.1 503")
    # The bytes are given back: a body of the same size fits again.
    r = server.request("PUT", "/alice/calendars/work/other.ics", data=b"x" * 1000000,
                       headers={"Content-Type": "text/calendar"})
    assert r.status_code != 503


def test_heads_without_login_hold_no_body_room(start_server):
    server = start_server(BASE_CONFIG.replace(
        "  email_domain: example.org\n",
        "  email_domain: example.org\n  max_request_bytes: 1000000\n"
        "  max_buffered_bytes: 1500000\n"))
    # Heads that declare large bodies without a login, while a user stores small objects.
    heads = []
    for i in range(8):
        s = connect(server.port)
        s.sendall(put_head(f"/alice/calendars/work/h{i}.ics", length=700000))
        heads.append(s)
    feed = connect(server.port)
    feed.sendall(b"GET /public/alice/work.ics HTTP/1.1\r\nHost: x\r\n"
                 b"Content-Length: 1000000\r\n\r\n")
    try:
        statuses = []
        for i in range(6):
            r = server.request("PUT", f"/alice/calendars/work/s{i}.ics", data=b"x" * 600000,
                               headers={"Content-Type": "text/calendar"}, status=None)
            statuses.append(r.status_code)
        assert 503 not in statuses, statuses
        # Where no login is needed, a large body is refused at once.
        assert read_head(feed).startswith("HTTP/1.1 413 Request Entity Too Large")
    finally:
        for s in heads + [feed]:
            s.close()


def test_a_flood_from_one_address_leaves_others_served(start_server):
    server = start_server(BASE_CONFIG.replace(
        "  email_domain: example.org\n",
        "  email_domain: example.org\n  max_connections: 200\n"
        "  max_connections_per_address: 50\n"))
    flood = []
    try:
        for _ in range(300):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", server.port))
            flood.append(s)
        # Another address is served while the flood holds its connections.
        began = time.time()
        with connect(server.port, source="127.0.0.2") as other:
            other.sendall(b"GET /public/alice/work.ics HTTP/1.1\r\nHost: x\r\n\r\n")
            assert read_head(other).startswith("HTTP/1.1 200 OK"), server.log()[-2000:]
        assert time.time() - began < 3
        # The connections past the cap of the address are told why and when to come back.
        refused = 0
        deadline = time.time() + 5
        pending = list(flood)
        while pending and time.time() < deadline:
            _, _, _ = select.select(pending, [], [], 0.2)
            for s in list(pending):
                try:
                    data = s.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                pending.remove(s)
                if data.startswith(b"HTTP/1.1 503 Service Unavailable") and \
                        b"\r\nRetry-After: 5\r\n" in data:
                    refused += 1
            if refused >= 250:
                break
        assert refused >= 250, (refused, server.log()[-2000:])
    finally:
        for s in flood:
            s.close()
    assert server.proc.poll() is None
    server.request("PROPFIND", "/alice/calendars/work/", status=207, data=PROPFIND_WORK,
                   headers={"Depth": "0", "Content-Type": "application/xml"})


def test_idle_connections_are_closed(start_server):
    server = start_server(BASE_CONFIG.replace(
        "  email_domain: example.org\n", "  email_domain: example.org\n  idle_timeout_seconds: 1\n"))
    with connect(server.port) as s:
        s.sendall(b"GET /public/alice/work.ics HTTP/1.1\r\nHost: x\r\n\r\n")
        assert read_head(s).startswith("HTTP/1.1 200 OK")
        began = time.time()
        s.settimeout(5)
        while s.recv(65536):
            pass  # the rest of the answer, then the end of the stream
        assert time.time() - began < 3


def test_accept_errors_are_logged_once_a_second(start_server):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # The server inherits the limit; its connection cap is set above what the limit allows.
    resource.setrlimit(resource.RLIMIT_NOFILE, (96, hard))
    try:
        server = start_server(BASE_CONFIG.replace(
            "  email_domain: example.org\n",
            "  email_domain: example.org\n  max_connections: 1000\n"
            "  max_connections_per_address: 1000\n"))
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    clients = []
    try:
        for _ in range(150):
            clients.append(connect(server.port))
        time.sleep(2.5)
        lines = [line for line in server.log().splitlines() if "Accept error" in line]
        # About one a second instead of ten, and the held-back ones are counted.
        assert 1 <= len(lines) <= 4, lines
        assert any("more since the last report" in line for line in lines), lines
    finally:
        for s in clients:
            s.close()
    time.sleep(0.3)
    assert server.proc.poll() is None
    r = server.request("GET", "/public/alice/work.ics", status=200, auth=None)
    assert r.text.startswith("BEGIN:VCALENDAR")
