"""Start-up, provisioning and login through the real binary."""
import os
import re
import tempfile
import time

from conftest import BASE_CONFIG, DB_URL, psql, reset_database, run_binary

LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def write_config(text):
    d = tempfile.mkdtemp(prefix="velmorin-e2e-")
    with open(os.path.join(d, "config.yaml"), "w") as f:
        f.write(text)
    return d


def test_banner_is_the_only_stdout_and_logins_work(server):
    assert server.banner() == f"Starting CalDAV/CardDAV server on 127.0.0.1:{server.port}...\n"
    r = server.request("GET", "/alice/", auth=None, status=401)
    assert r.headers["WWW-Authenticate"] == 'Basic realm="CalDAV Server"'
    assert r.text == "Unauthorized\n"
    assert r.headers["X-Content-Type-Options"] == "nosniff"
    r = server.request("GET", "/alice/", auth=("alice", "wrong"), status=401)
    assert "WWW-Authenticate" not in r.headers
    server.request("GET", "/alice/", auth=("Alice", "alice-pw"), status=401)
    server.request("GET", "/alice/", auth=("nobody", "x"), status=401)
    r = server.request("PROPFIND", "/.well-known/caldav", status=301)
    assert r.headers["Location"] == f"http://127.0.0.1:{server.port}/alice/"
    r = server.request("GET", "/nothing/here", status=404)
    assert r.text == "404 page not found\n"
    log = server.log()
    assert "auth failed for alice" in log
    assert "[user: alice] GET /nothing/here" in log
    assert "alice-pw" not in log
    for line in log.splitlines():
        assert LOG_PREFIX.match(line), line


def test_second_start_keeps_data_and_rehashes(start_server):
    first = start_server()
    hashes = psql("SELECT name, password FROM users ORDER BY name")
    calendars = psql("SELECT id, path, name, color FROM calendars ORDER BY id")
    grants = psql("SELECT calendar_id, user_id, mode FROM calendar_access ORDER BY 1, 2")
    first.stop()
    second = start_server(reset=False)
    assert psql("SELECT id, path, name, color FROM calendars ORDER BY id") == calendars
    assert psql("SELECT calendar_id, user_id, mode FROM calendar_access ORDER BY 1, 2") == grants
    new_hashes = psql("SELECT name, password FROM users ORDER BY name")
    assert new_hashes != hashes
    assert all(h.split("|")[1].startswith("$2") for h in new_hashes.splitlines())
    assert second.request("GET", "/bob/", auth=("bob", "bob-pw")).status_code != 401


def test_orphans_are_warned_about(start_server):
    start_server().stop()
    smaller = BASE_CONFIG.replace("  - {name: carol, password: carol-pw}\n", "").replace(
        "      - {user: carol, mode: read-write}\n", "")
    smaller = smaller.replace("  - id: home\n    owner: alice\n", "")
    s = start_server(smaller, reset=False)
    log = s.log()
    assert "WARNING: Orphaned user found in database: carol" in log
    assert "WARNING: Orphaned calendar found in database: /alice/calendars/home/" in log
    # An orphaned user keeps its data but not its login; those still configured log in.
    s.request("PROPFIND", "/carol/", auth=("carol", "carol-pw"), status=401,
              headers={"Depth": "0"})
    s.request("PROPFIND", "/alice/", auth=("alice", "alice-pw"), status=207,
              headers={"Depth": "0"})
    assert psql("SELECT count(*) FROM users WHERE name = 'carol'").strip() == "1"


def check_failure(args, cwd, expected):
    out = run_binary(args, cwd)
    assert out.returncode == 1, out.stderr
    assert out.stdout == ""
    lines = out.stderr.strip().splitlines()
    assert lines, "no log line"
    assert LOG_PREFIX.match(lines[-1]), lines[-1]
    assert expected in lines[-1], out.stderr
    return lines[-1]


def test_start_up_failures():
    d = write_config("server: {default_class: confidential}\n")
    check_failure([], d, "failed to load config: Invaldi Config, default_class")
    empty = tempfile.mkdtemp()
    check_failure(["-c"], empty, "failed to load config: open config.yaml: no such file")
    check_failure(["-c", "a", "b"], empty, "failed to load config: open config.yaml")
    check_failure(["-c", "/nonexistent.yaml"], empty,
                  "failed to load config: open /nonexistent.yaml: no such file or directory")

    d = write_config("database: {url: \"postgres://velmorin@127.0.0.1:1/velmorin?sslmode=disable\"}\n")
    check_failure([], d, "failed to initialize database backend: failed to execute schema query: ")

    d = write_config("database: {url: \"host=x port=notaport =\"}\n")
    check_failure([], d, "failed to initialize database backend: failed to connect to postgres: ")

    reset_database()
    d = write_config(f"""
database: {{url: "{DB_URL}"}}
users: [{{name: alice, password: a}}]
calendars: [{{id: work, owner: zed}}]
""")
    check_failure([], d, "failed to initialize database backend: owner zed not found: ")
    # The failed run was rolled back: alice was not stored.
    assert psql("SELECT count(*) FROM users").strip() == "0"

    d = write_config(f"""
database: {{url: "{DB_URL}"}}
users: [{{name: alice, password: a}}]
calendars: [{{id: work, owner: alice}}]
aggregates: [{{id: work, owner: alice, sources: [work]}}]
""")
    check_failure([], d, "aggregate /alice/calendars/work/ collides with real calendar path")

    d = write_config(f"""
database: {{url: "{DB_URL}"}}
users: [{{name: alice, password_cmd: "exit 3"}}]
""")
    check_failure([], d, "failed to run password command for alice: ")

    d = write_config(f"""
database: {{url: "{DB_URL}"}}
users: [{{name: alice, password: "{'x' * 73}"}}]
""")
    check_failure([], d, "failed to initialize database backend: ")

    # Anybody could log in with an empty password.
    for user, message in [('{name: alice, password: ""}', "user alice has no password"),
                          ('{name: alice, password_cmd: "true"}',
                           "password command for alice printed no password")]:
        d = write_config(f"""
database: {{url: "{DB_URL}"}}
users: [{user}]
""")
        check_failure([], d, "failed to initialize database backend: " + message)
    assert psql("SELECT count(*) FROM users").strip() == "0"


def test_listen_failure_is_reported(server):
    d = write_config(f"""
server: {{bind_address: "127.0.0.1:{server.port}"}}
database: {{url: "{DB_URL}"}}
users: [{{name: alice, password: alice-pw}}]
""")
    out = run_binary([], d)
    assert out.returncode == 1
    assert out.stdout == f"Starting CalDAV/CardDAV server on 127.0.0.1:{server.port}...\n"
    assert "server failed: listen tcp 127.0.0.1:" in out.stderr
    assert "address already in use" in out.stderr


def test_password_command_and_hash_passthrough(start_server):
    # bcrypt of "hashed-pw" at cost 4
    h = "$2b$04$abcdefghijklmnopqrstuuWm1/7NOE6UQbbcfuE5pgVKtuNyxnk1."
    cfg = BASE_CONFIG.replace("{name: carol, password: carol-pw}",
                              "{name: carol, password_cmd: \"printf 'from-cmd\\\\n'\"}")
    cfg = cfg.replace("{name: bob, password: bob-pw, groups: [family]}",
                      "{name: bob, password: '" + h + "', groups: [family]}")
    s = start_server(cfg)
    assert s.request("GET", "/carol/", auth=("carol", "from-cmd")).status_code != 401
    assert s.request("GET", "/bob/", auth=("bob", "hashed-pw")).status_code != 401
    assert psql("SELECT password FROM users WHERE name = 'bob'").strip() == h


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def test_hanging_password_command_stops_the_start_and_is_killed():
    # Still printing, and done printing but not exiting: both are given up after the timeout,
    # with every process the command started.
    for command in ["sleep 60 & echo $! > pid; wait",
                    "exec >&-; sleep 60 & echo $! > pid; wait"]:
        reset_database()
        d = write_config(f"""
server: {{password_cmd_timeout_seconds: 1}}
database: {{url: "{DB_URL}"}}
users: [{{name: alice, password_cmd: "{command}"}}]
""")
        started = time.monotonic()
        check_failure([], d, "failed to initialize database backend: "
                      "password command for alice timed out after 1 s")
        assert time.monotonic() - started < 10, command
        with open(os.path.join(d, "pid")) as f:
            pid = int(f.read())
        for _ in range(50):
            if process_gone(pid):
                break
            time.sleep(0.1)
        assert process_gone(pid), f"{command}: the command's child {pid} still runs"
