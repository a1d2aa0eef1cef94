"""Hostile framings through the real binary: answered and closed, never the end of the process."""
import socket
import time

# A trailer field longer than Boost.Beast's fields can hold (16-bit lengths): its parser throws.
TRAILER_FIELD_TOO_LONG = (b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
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
