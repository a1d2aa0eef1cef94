"""Each configuration key reaches the part of the server that uses it.

One table: a key set to a value other than its default, and what a client sees of it through the
binary. Keys whose effect other files already show that way are named at the end.
"""
import socket
import time
import xml.etree.ElementTree as ET

import pytest
import requests

from conftest import BASE_CONFIG, free_port

WORK = "/alice/calendars/work/"
CAL = {"Content-Type": "text/calendar; charset=utf-8"}
NS = {"d": "DAV:", "c": "urn:ietf:params:xml:ns:caldav"}


def event(uid, *lines):
    """An event as desktop clients write it: its time zone first."""
    return "\r\n".join([
        "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e//EN",
        "BEGIN:VTIMEZONE", "TZID:Europe/Berlin", "BEGIN:STANDARD", "DTSTART:19701025T030000",
        "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100", "END:STANDARD", "END:VTIMEZONE",
        "BEGIN:VEVENT", f"UID:{uid}", "DTSTAMP:20260101T000000Z",
        "DTSTART;TZID=Europe/Berlin:20300101T100000", "DTEND;TZID=Europe/Berlin:20300101T110000",
        "SUMMARY:Zoned", *lines, "END:VEVENT", "END:VCALENDAR", ""])


def put(server, name, body, status):
    return server.request("PUT", WORK + name, status=status, data=body.encode(), headers=CAL)


def check_max_request_bytes(server, _):
    put(server, "small.ics", event("small"), 201)
    put(server, "large.ics", event("large", "DESCRIPTION:" + "x" * 70), 413)


def check_max_object_properties(server, _):
    put(server, "few.ics", event("few", *[f"X-N-{i}:v" for i in range(3)]), 201)
    r = put(server, "many.ics", event("many", *[f"X-N-{i}:v" for i in range(30)]), 403)
    assert "valid-calendar-object-resource" in r.text


def check_max_object_components(server, _):
    alarm = ["BEGIN:VALARM", "ACTION:DISPLAY", "TRIGGER:-PT5M", "DESCRIPTION:r", "END:VALARM"]
    put(server, "one.ics", event("one", *alarm), 201)
    r = put(server, "three.ics", event("three", *alarm * 3), 403)
    assert "valid-calendar-object-resource" in r.text


def check_idle_timeout(server, _):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(b"OPTIONS / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWxpY2U6YWxpY2UtcHc=\r\n\r\n")
        head = s.recv(65536)
        assert head.startswith(b"HTTP/1.1 200"), head
        time.sleep(2.5)
        s.settimeout(5)
        try:
            assert s.recv(65536) == b""
        except ConnectionResetError:
            pass


def check_email_domain(server, _):
    r = server.request("PROPFIND", "/alice/", status=207, headers={"Depth": "0"},
                       data='<d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">'
                            "<d:prop><c:calendar-user-address-set/></d:prop></d:propfind>")
    hrefs = [h.text for h in ET.fromstring(r.content).iter("{DAV:}href")]
    assert "mailto:alice@example.net" in hrefs, r.text


def scrape(metrics_port):
    r = requests.get(f"http://127.0.0.1:{metrics_port}/metrics", timeout=10)
    assert r.status_code == 200, r.text
    return r.text


def check_pool_size(server, metrics_port):
    assert 'velmorin_db_pool_max_connections{pool="requests"} 3\n' in scrape(metrics_port)


def check_auth_cache(server, metrics_port):
    for _ in range(3):
        server.request("OPTIONS", "/alice/", status=200)
    text = scrape(metrics_port)
    assert "velmorin_auth_memo_hits_total 2\n" in text, text


# (key, what is set: {section: lines}, check(server, metrics port))
SEAMS = [
    ("server.max_request_bytes", {"server": "max_request_bytes: 420"}, check_max_request_bytes),
    ("server.max_object_properties", {"server": "max_object_properties: 20"},
     check_max_object_properties),
    ("server.max_object_components", {"server": "max_object_components: 6"},
     check_max_object_components),
    ("server.idle_timeout_seconds", {"server": "idle_timeout_seconds: 1"}, check_idle_timeout),
    ("server.email_domain", {"server": "email_domain: example.net"}, check_email_domain),
    ("server.auth_cache_seconds", {"server": "auth_cache_seconds: 60"}, check_auth_cache),
    ("database.max_connections", {"database": "max_connections: 3"}, check_pool_size),
]
# Shown elsewhere through the binary: server.redaction_text, server.default_class and
# database.statement_timeout_seconds (test_seams.py), sync.keep_days (test_sync.py), server.log_level and
# server.access_log (test_service.py), database.pool_wait_seconds, connect_timeout_seconds and
# result_timeout_seconds (test_faults.py), server.max_buffered_bytes, max_connections and
# max_connections_per_address (test_hostile.py), server.public_url (test_base_path.py),
# server.metrics_address (test_metrics.py), smtp.* (test_scheduling.py),
# server.password_cmd_timeout_seconds (test_startup.py).


def configured(settings, metrics_port):
    text = BASE_CONFIG.replace("  email_domain: example.org\n",
                               f"  email_domain: example.org\n  metrics_address: 127.0.0.1:{metrics_port}\n")
    for section, line in settings.items():
        key = line.split(":")[0]
        lines = text.split("\n")
        start = lines.index(f"{section}:")
        end = next(i for i in range(start + 1, len(lines)) if not lines[i].startswith("  "))
        kept = [x for x in lines[start + 1:end] if not x.startswith(f"  {key}:")]
        text = "\n".join(lines[:start + 1] + kept + [f"  {line}"] + lines[end:])
    return text


@pytest.mark.parametrize("key,settings,check", SEAMS, ids=[s[0] for s in SEAMS])
def test_key_reaches_its_component(start_server, key, settings, check):
    metrics_port = free_port()
    server = start_server(configured(settings, metrics_port))
    check(server, metrics_port)
