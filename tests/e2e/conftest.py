"""Fixtures that run the built velmorin binary against the test database.

VELMORIN_BINARY names the binary (default build/ci/velmorin) and VELMORIN_TEST_DATABASE_URL the
database; every server start gets an empty schema first, so tests do not see each other's data.
"""
import os
import socket
import subprocess
import tempfile
import textwrap
import time

import pytest
import requests

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.environ.get("VELMORIN_BINARY", os.path.join(ROOT, "build", "ci", "velmorin"))
DB_URL = os.environ.get("VELMORIN_TEST_DATABASE_URL", "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def reset_database():
    subprocess.run(
        ["psql", "-q", "-v", "ON_ERROR_STOP=1", DB_URL, "-c",
         "DROP SCHEMA public CASCADE; CREATE SCHEMA public;"],
        check=True, capture_output=True)


def psql(sql):
    out = subprocess.run(["psql", "-qAt", "-v", "ON_ERROR_STOP=1", DB_URL, "-c", sql],
                         check=True, capture_output=True, text=True)
    return out.stdout


class Server:
    """One running velmorin process with its own configuration file."""

    def __init__(self, config_text, reset=True):
        if reset:
            reset_database()
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="velmorin-e2e-")
        self.config_path = os.path.join(self.dir, "config.yaml")
        text = textwrap.dedent(config_text)
        text = text.replace("@PORT@", str(self.port)).replace("@DB@", DB_URL)
        with open(self.config_path, "w") as f:
            f.write(text)
        self.stdout = open(os.path.join(self.dir, "stdout"), "w+")
        self.stderr = open(os.path.join(self.dir, "stderr"), "w+")
        self.proc = subprocess.Popen([BINARY, "-c", self.config_path], cwd=self.dir,
                                     stdout=self.stdout, stderr=self.stderr)
        self.url = f"http://127.0.0.1:{self.port}"
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("velmorin exited: " + self.log())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("velmorin did not start listening: " + self.log())

    def log(self):
        self.stderr.flush()
        with open(self.stderr.name) as f:
            return f.read()

    def banner(self):
        self.stdout.flush()
        with open(self.stdout.name) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def request(self, method, path, status=None, auth=("alice", "alice-pw"), **kw):
        """Sends one request; with `status`, fails showing the body when the answer differs."""
        r = requests.request(method, self.url + path, auth=auth, allow_redirects=False,
                             timeout=30, **kw)
        if status is not None and r.status_code != status:
            pytest.fail(f"{method} {path}: expected {status}, got {r.status_code}: {r.text}")
        return r


BASE_CONFIG = """
server:
  bind_address: 127.0.0.1:@PORT@
  email_domain: example.org
database:
  url: "@DB@"
users:
  - {name: alice, password: alice-pw, groups: [family]}
  - {name: bob, password: bob-pw, groups: [family]}
  - {name: carol, password: carol-pw}
calendars:
  - id: work
    owner: alice
    color: "#FF8800"
    access:
      - {user: bob, mode: read}
      - {user: carol, mode: read-write}
      - {ics: all}
  - id: home
    owner: alice
  - id: team
    owner: bob
    access:
      - {group: family, mode: read-write}
address_books:
  - id: contacts
    owner: alice
    access:
      - {user: bob, mode: read}
aggregates:
  - id: everything
    owner: alice
    color: "#336699"
    sources: [work, home]
    access:
      - {user: bob}
      - {ics: future-only}
"""


@pytest.fixture
def start_server():
    servers = []

    def start(config_text=BASE_CONFIG, reset=True):
        s = Server(config_text, reset=reset)
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.stop()


@pytest.fixture
def server(start_server):
    return start_server()


def run_binary(args, cwd, timeout=30):
    return subprocess.run([BINARY] + args, cwd=cwd, capture_output=True, text=True,
                          timeout=timeout)


@pytest.fixture(autouse=True, scope="session")
def require_environment():
    if not DB_URL:
        if os.environ.get("CI"):
            pytest.fail("VELMORIN_TEST_DATABASE_URL is not set")
        pytest.skip("VELMORIN_TEST_DATABASE_URL is not set")
    if not os.path.exists(BINARY):
        pytest.fail(f"velmorin binary not found at {BINARY}")


VDIRSYNCER_CONFIG = """
[general]
status_path = "{status}"

[pair sync]
a = "local"
b = "remote"
collections = null
conflict_resolution = "b wins"

[storage local]
type = "filesystem"
path = "{local}"
fileext = "{ext}"

[storage remote]
type = "{kind}"
url = "{url}"
username = "alice"
password = "alice-pw"
"""


def vdirsyncer_pair(tmp_path, kind, url, ext):
    """A vdirsyncer pair of a local folder and the collection at `url` (as alice).

    Returns the folder and a function that runs one vdirsyncer command and asserts success.
    """
    local = tmp_path / "local"
    local.mkdir()
    cfg = tmp_path / "config"
    cfg.write_text(VDIRSYNCER_CONFIG.format(status=tmp_path / "status", local=local, kind=kind,
                                            url=url, ext=ext))

    def run(*args):
        out = subprocess.run(["vdirsyncer", "-c", str(cfg)] + list(args), capture_output=True,
                             text=True, timeout=120, env=dict(os.environ, LC_ALL="C.UTF-8"))
        assert out.returncode == 0, out.stdout + out.stderr

    return local, run
