"""What a request acknowledged is done even when the process dies before the background work
ran, and an SMTP outage delays invitations instead of losing them."""
import os
import signal
import subprocess
import time

from aiosmtpd.controller import Controller

from conftest import BASE_CONFIG, DB_URL, Server, free_port, psql
from test_caldav import put
from test_scheduling import Recorder, invitation


def wait_for(check, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if check():
            return True
        time.sleep(0.1)
    return False


def end_sessions_but(locker_pid):
    """Ends the dead process's database sessions, and waits until they are gone: a session that
    waits for the lock would still write once the lock goes, and ending one only signals it."""
    others = ("FROM pg_stat_activity WHERE datname = current_database() "
              "AND backend_type = 'client backend' "
              f"AND pid NOT IN (pg_backend_pid(), {locker_pid})")
    psql(f"SELECT count(pg_terminate_backend(pid, 5000)) {others}")
    assert wait_for(lambda: psql(f"SELECT count(*) {others}").strip() == "0")


def test_answer_written_after_the_process_died(start_server):
    server = start_server()
    put(server, "/alice/calendars/work/plan.ics", invitation("plan"))
    # bob answers the copy delivered into his calendar.
    assert wait_for(lambda: server.request("GET", "/bob/calendars/team/plan.ics",
                                           auth=("bob", "bob-pw")).status_code == 200)
    # The organizer's copy is locked, so the write-back of bob's answer waits; then the process
    # dies and its database sessions go with it.
    locker = subprocess.Popen(["psql", "-qAt", DB_URL], stdin=subprocess.PIPE, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        locker.stdin.write("SELECT pg_backend_pid();\n")
        locker.stdin.flush()
        locker_pid = int(locker.stdout.readline())
        locker.stdin.write("BEGIN;\nSELECT 1 FROM calendar_objects WHERE path = "
                           "'/alice/calendars/work/plan.ics' FOR UPDATE;\n")
        locker.stdin.flush()
        assert wait_for(lambda: psql("SELECT count(*) FROM pg_locks WHERE mode = 'RowShareLock' "
                                     "AND relation = 'calendar_objects'::regclass").strip() != "0")
        put(server, "/bob/calendars/team/plan.ics", invitation("plan", partstat="ACCEPTED"),
            auth=("bob", "bob-pw"), status=204)
        assert wait_for(lambda: psql("SELECT count(*) FROM pg_stat_activity WHERE "
                                     "wait_event_type = 'Lock'").strip() != "0")
        os.kill(server.proc.pid, signal.SIGKILL)
        server.proc.wait()
        end_sessions_but(locker_pid)
    finally:
        locker.stdin.write("COMMIT;\n")
        locker.stdin.close()
        locker.wait(timeout=10)
    assert "PARTSTAT=ACCEPTED" not in psql(
        "SELECT data FROM calendar_objects WHERE path = '/alice/calendars/work/plan.ics'")
    again = start_server(reset=False)
    assert wait_for(lambda: "PARTSTAT=ACCEPTED" in again.request(
        "GET", "/alice/calendars/work/plan.ics", status=200).text)
    assert psql("SELECT count(*) FROM outbox WHERE lane = 'write-back'").strip() == "0"



def bobs(calendar, uid):
    return int(psql("SELECT count(*) FROM calendar_objects o JOIN calendars c ON "
                    f"c.id = o.calendar_id WHERE c.path = '/bob/calendars/{calendar}/' "
                    f"AND o.data LIKE '%UID:{uid}%'").strip())


def test_delivery_done_once_after_the_process_died(start_server):
    server = start_server()
    # bob's calendar is locked, so the delivery of alice's invitation into it waits; then the
    # process dies and its database sessions go with it.
    locker = subprocess.Popen(["psql", "-qAt", DB_URL], stdin=subprocess.PIPE, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        locker.stdin.write("SELECT pg_backend_pid();\n")
        locker.stdin.flush()
        locker_pid = int(locker.stdout.readline())
        locker.stdin.write("BEGIN;\nSELECT 1 FROM calendars WHERE path = '/bob/calendars/team/' "
                           "FOR UPDATE;\n")
        locker.stdin.flush()
        assert wait_for(lambda: psql("SELECT count(*) FROM pg_locks WHERE mode = 'RowShareLock' "
                                     "AND relation = 'calendars'::regclass").strip() != "0")
        put(server, "/alice/calendars/work/kept.ics", invitation("kept"), status=201)
        assert wait_for(lambda: psql("SELECT count(*) FROM pg_stat_activity WHERE "
                                     "wait_event_type = 'Lock'").strip() != "0")
        os.kill(server.proc.pid, signal.SIGKILL)
        server.proc.wait()
        end_sessions_but(locker_pid)
    finally:
        locker.stdin.write("COMMIT;\n")
        locker.stdin.close()
        locker.wait(timeout=10)
    assert bobs("team", "kept") == 0 and bobs("inbox", "kept") == 0
    again = start_server(reset=False)
    assert wait_for(lambda: psql("SELECT count(*) FROM outbox WHERE lane = 'write-back'")
                    .strip() == "0")
    assert "PARTSTAT=NEEDS-ACTION" in again.request(
        "GET", "/bob/calendars/team/kept.ics", auth=("bob", "bob-pw"), status=200).text
    assert bobs("team", "kept") == 1
    assert bobs("inbox", "kept") == 1


def test_invitations_wait_out_an_smtp_outage(start_server):
    port = free_port()
    cfg = BASE_CONFIG + f"smtp:\n  host: 127.0.0.1\n  port: {port}\n"
    server = start_server(cfg)
    put(server, "/alice/calendars/work/plan.ics", invitation("plan"))
    # Nothing listens yet: the invitations fail and stay in the outbox.
    assert wait_for(lambda: psql("SELECT min(attempts) FROM outbox").strip() not in ("", "0"))
    rec = Recorder()
    controller = Controller(rec, hostname="127.0.0.1", port=port)
    controller.start()
    try:
        mails = rec.wait(2, timeout=30)
        assert sorted(m[1][0] for m in mails) == ["bob@example.org", "dave@elsewhere.org"]
        assert wait_for(lambda: psql("SELECT count(*) FROM outbox").strip() == "0")
    finally:
        controller.stop()
    assert server.proc.poll() is None
