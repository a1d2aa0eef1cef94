"""The metrics address: what a scrape shows after a few DAV requests, and that only it serves them.

The scrape taken after the requests is printed and written to metrics-scrape.txt beside the binary.
"""
import os
import re
import socket

import requests

from conftest import BASE_CONFIG, BINARY, free_port

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')

EVENT = "\r\n".join([
    "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e//EN", "BEGIN:VEVENT", "UID:metrics-1",
    "DTSTAMP:20260101T000000Z", "DTSTART:20300101T100000Z", "DTEND:20300101T110000Z",
    "SUMMARY:Counted", "END:VEVENT", "END:VCALENDAR", ""])
PROPFIND = """<?xml version="1.0"?>
<d:propfind xmlns:d="DAV:"><d:prop><d:getetag/><d:displayname/></d:prop></d:propfind>"""


def parse(text):
    """The samples of an exposition as {(name, frozenset of label pairs): value}."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        labels = frozenset(LABEL.findall(m.group(2) or ""))
        samples[(m.group(1), labels)] = float(m.group(3))
    return samples


def value(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())), 0.0)


def test_scrape_counts_requests_logins_pool_and_bytes(start_server):
    metrics_port = free_port()
    config = BASE_CONFIG.replace(
        "  email_domain: example.org\n",
        f"  email_domain: example.org\n  metrics_address: 127.0.0.1:{metrics_port}\n")
    server = start_server(config)
    metrics_url = f"http://127.0.0.1:{metrics_port}/metrics"

    def scrape():
        r = requests.get(metrics_url, timeout=10)
        assert r.status_code == 200, r.text
        assert r.headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
        return r.text

    before = parse(scrape())
    server.request("PUT", "/alice/calendars/work/counted.ics", status=201, data=EVENT.encode(),
                   headers={"Content-Type": "text/calendar; charset=utf-8"})
    server.request("PROPFIND", "/alice/calendars/work/", status=207, data=PROPFIND,
                   headers={"Depth": "1", "Content-Type": "application/xml"})
    server.request("GET", "/alice/calendars/work/", status=401, auth=("alice", "wrong"))
    # The main address knows nothing of metrics, with credentials or without.
    main = server.request("GET", "/metrics", status=404)
    assert "velmorin_" not in main.text
    assert "velmorin_" not in server.request("GET", "/metrics", auth=None).text

    text = scrape()
    after = parse(text)
    out_dir = os.path.dirname(os.path.abspath(BINARY))
    with open(os.path.join(out_dir, "metrics-scrape.txt"), "w") as f:
        f.write(text)
    print(text)

    def moved(name, **labels):
        return value(after, name, **labels) - value(before, name, **labels)

    requests_total = "velmorin_http_requests_total"
    assert moved(requests_total, method="PUT", route="caldav", status="201") == 1
    assert moved(requests_total, method="PROPFIND", route="caldav", status="207") == 1
    assert moved(requests_total, method="GET", route="caldav", status="401") == 1
    assert moved(requests_total, method="GET", route="principal", status="404") == 1
    assert moved("velmorin_http_request_duration_seconds_count", route="caldav") == 3
    assert moved("velmorin_http_request_body_bytes_total", route="caldav") == (
        len(EVENT.encode()) + len(PROPFIND.encode()))
    assert moved("velmorin_http_response_body_bytes_total", route="caldav") > 0

    # Every request with credentials is checked with bcrypt (no memo is configured).
    verified = "velmorin_auth_verifications_total"
    assert moved(verified, outcome="matched") >= 3
    assert moved(verified, outcome="mismatched") >= 1
    assert value(after, verified, outcome="error") == 0
    assert moved("velmorin_auth_verification_seconds_count") == (
        moved(verified, outcome="matched") + moved(verified, outcome="mismatched"))
    assert ("velmorin_auth_memo_hits_total", frozenset()) not in after

    assert value(after, "velmorin_db_pool_connections", pool="requests") > 0
    assert value(after, "velmorin_db_pool_max_connections", pool="requests") == 16
    assert value(after, "velmorin_db_pool_wait_seconds_count", pool="requests") > 0
    assert ("velmorin_outbox_due_jobs", frozenset({("lane", "mail")})) in after
    assert value(after, "velmorin_metrics_scrape_errors_total", source="outbox") == 0
    # Scrapes themselves are not requests of the service.
    assert not any(name == requests_total and ("method", "GET") in labels
                   and ("route", "none") in labels for name, labels in after)


def test_metrics_address_answers_only_get_and_head_of_metrics(start_server):
    metrics_port = free_port()
    config = BASE_CONFIG.replace(
        "  email_domain: example.org\n",
        f"  email_domain: example.org\n  metrics_address: 127.0.0.1:{metrics_port}\n")
    start_server(config)
    base = f"http://127.0.0.1:{metrics_port}"
    for method, path, status in [("HEAD", "/metrics", 200), ("POST", "/metrics", 405),
                                 ("PROPFIND", "/metrics", 405), ("GET", "/", 404),
                                 ("GET", "/alice/calendars/work/", 404)]:
        r = requests.request(method, base + path, timeout=10)
        assert r.status_code == status, (method, path, r.text)
        if status == 405:
            assert r.headers["Allow"] == "GET, HEAD"


def test_no_metrics_address_serves_no_metrics(server):
    assert "velmorin_" not in server.request("GET", "/metrics").text


def test_scrape_answers_while_idle_connections_fill_the_endpoint(start_server):
    metrics_port = free_port()
    start_server(BASE_CONFIG.replace(
        "  email_domain: example.org\n",
        f"  email_domain: example.org\n  metrics_address: 127.0.0.1:{metrics_port}\n"))
    url = f"http://127.0.0.1:{metrics_port}/metrics"
    # Sixteen keep-alive connections, each with a scrape done, and as many that never sent one.
    kept = []
    try:
        for _ in range(16):
            s = requests.Session()
            assert s.get(url, timeout=10).status_code == 200
            kept.append(s)
        idle = [socket.create_connection(("127.0.0.1", metrics_port)) for _ in range(16)]
        kept.extend(idle)
        r = requests.get(url, timeout=5, headers={"Connection": "close"})
        assert r.status_code == 200, r.text
        assert "velmorin_http_requests_total" in r.text
    finally:
        for k in kept:
            k.close()
