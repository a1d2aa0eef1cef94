"""SIGHUP reads the configuration file again while requests keep being answered, through the
real binary."""
import re
import signal
import threading
import time

import requests

from conftest import BASE_CONFIG, DB_URL, free_port

# Before: dave may log in, carol holds no grant on alice's home calendar.
BEFORE = BASE_CONFIG.replace(
    "  - {name: carol, password: carol-pw}\n",
    "  - {name: carol, password: carol-pw}\n  - {name: dave, password: dave-pw}\n")
# After: dave is gone, erin is new, carol reads alice's home calendar; a typo is reported.
AFTER = BASE_CONFIG.replace(
    "  - {name: carol, password: carol-pw}\n",
    "  - {name: carol, password: carol-pw}\n  - {name: erin, password: erin-pw, group: [x]}\n"
).replace("  - id: home\n    owner: alice\n",
          "  - id: home\n    owner: alice\n    access: [{user: carol, mode: read}]\n")

PROPFIND = {"Depth": "0"}


def wait_for(server, text, count=1, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if server.log().count(text) >= count:
            return
        time.sleep(0.05)
    raise AssertionError(f"no {text!r} in the log:\n{server.log()}")


def status(server, method, path, user, password, headers=None):
    return requests.request(method, server.url + path, auth=(user, password),
                            headers=headers, timeout=30).status_code


class Load(threading.Thread):
    """PROPFINDs of alice's work calendar on one kept-alive connection until stopped."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server, self.statuses, self.halt = server, [], threading.Event()

    def run(self):
        with requests.Session() as s:
            s.auth = ("alice", "alice-pw")
            while not self.halt.is_set():
                r = s.request("PROPFIND", self.server.url + "/alice/calendars/work/",
                              headers=PROPFIND, timeout=30)
                self.statuses.append(r.status_code)


def test_sighup_swaps_the_configuration_under_load(start_server):
    metrics_port = free_port()
    server = start_server(BEFORE.replace(
        "  email_domain: example.org\n",
        f"  email_domain: example.org\n  metrics_address: 127.0.0.1:{metrics_port}\n"))

    def reloads():
        text = requests.get(f"http://127.0.0.1:{metrics_port}/metrics", timeout=10).text
        return dict(re.findall(r'^velmorin_config_reloads_total\{outcome="(\w+)"\} (\S+)$', text,
                               re.M))

    home = "/alice/calendars/home/"
    assert status(server, "PROPFIND", "/dave/", "dave", "dave-pw", PROPFIND) == 207
    assert status(server, "PROPFIND", home, "carol", "carol-pw", PROPFIND) == 403
    assert status(server, "PROPFIND", "/erin/", "erin", "erin-pw", PROPFIND) == 401

    load = Load(server)
    load.start()
    time.sleep(0.3)
    after = AFTER.replace("@PORT@", str(server.port)).replace("@DB@", DB_URL).replace(
        "  email_domain: example.org\n",
        f"  email_domain: example.org\n  metrics_address: 127.0.0.1:{metrics_port}\n")
    typo = next(i for i, line in enumerate(after.splitlines(), 1) if "group: [x]" in line)
    with open(server.config_path, "w") as f:
        f.write(after)
    server.proc.send_signal(signal.SIGHUP)
    wait_for(server, "configuration reloaded")
    time.sleep(0.3)

    # A broken file changes nothing.
    with open(server.config_path, "w") as f:
        f.write("users: [unclosed\n")
    server.proc.send_signal(signal.SIGHUP)
    wait_for(server, "configuration reload failed: failed to load config: ")
    time.sleep(0.3)
    load.halt.set()
    load.join(timeout=30)

    # Every request of the load was answered as before, on the one connection.
    assert load.statuses and set(load.statuses) == {207}, set(load.statuses)
    assert server.proc.poll() is None
    log = server.log()
    assert f"WARNING: unknown key `group` at line {typo}; did you mean `groups`?" in log, log
    assert status(server, "PROPFIND", "/dave/", "dave", "dave-pw", PROPFIND) == 401
    assert status(server, "PROPFIND", "/erin/", "erin", "erin-pw", PROPFIND) == 207
    assert status(server, "PROPFIND", home, "carol", "carol-pw", PROPFIND) == 207
    assert reloads() == {"reloaded": "1", "failed": "1"}
