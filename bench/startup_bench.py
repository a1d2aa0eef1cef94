#!/usr/bin/python3
"""Start-up of an organisation's configuration: first start, restart unchanged, memory after start.

Writes a configuration of --users users in the shape of a large organisation: every user in a team
of 20 (a group), a `work` calendar shared read with one colleague and with the own team, a `home`
calendar and an address book (about 21 grants per user once the teams are expanded). For each
size it starts the server on a fresh database (first start), stops it, starts it again on the same
file (restart), and reads the resident memory of the process two seconds after it listens. With
--peer, a second binary (an older build, say) is measured the same way in the same command and the
table gives each figure's ratio to the peer's. Starts its own PostgreSQL cluster (scripts/pg.sh)
and servers on free 127.0.0.1 ports and stops them by PID at the end.

    bench/startup_bench.py [--users 1000,10000,100000] [--binary build/bench/velmorin]
                           [--peer OTHER_BINARY] [--timeout 600]
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_bench as hb  # noqa: E402

TEAM = 20
SETTLE_SECONDS = 2


def organisation(db_url, users, password_hash):
    """The configuration text of `users` users; "@PORT@" stands for the port."""
    out = ['server:\n  bind_address: "127.0.0.1:@PORT@"\n',
           f'database:\n  url: "{db_url}"\n',
           "users:\n"]
    name = [f"u{i:06d}" for i in range(users)]
    for i in range(users):
        out.append(f"  - {{name: {name[i]}, password: \"{password_hash}\", groups: [t{i // TEAM:05d}]}}\n")
    out.append("calendars:\n")
    for i in range(users):
        colleague = name[(i + 1) % users]
        out.append(f"  - id: work\n    owner: {name[i]}\n    access:\n"
                   f"      - {{user: {colleague}, mode: read}}\n"
                   f"      - {{group: t{i // TEAM:05d}, mode: read}}\n"
                   f"  - {{id: home, owner: {name[i]}}}\n")
    out.append("address_books:\n")
    for i in range(users):
        out.append(f"  - {{id: contacts, owner: {name[i]}}}\n")
    return "".join(out)


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise hb.BenchError("no VmRSS in /proc/status")


class Start(hb.Child):
    """One start of `binary` on the configuration `text`, timed from exec to the first accepted
    connection, and its resident memory then; "exited" or "timeout" and None when it stops or
    does not listen within `timeout` seconds."""

    def __init__(self, binary, tmp, name, timeout):
        super().__init__(tmp, name)
        self.binary, self.timeout = os.path.abspath(binary), timeout

    def run(self, text):
        self.port = hb.free_port()
        config = os.path.join(self.tmp, f"{self.name}.yaml")
        with open(config, "w") as f:
            f.write(text.replace("@PORT@", str(self.port)))
        t0 = time.monotonic()
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen([self.binary, "-c", config], cwd=self.tmp,
                                         stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        try:
            while True:
                if self.proc.poll() is not None:
                    print(f"{self.name}: velmorin exited with {self.proc.returncode}:\n"
                          + self.tail(), file=sys.stderr)
                    return "exited", None
                if time.monotonic() - t0 > self.timeout:
                    return "timeout", None
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                    break
                except OSError:
                    time.sleep(0.05)
            seconds = time.monotonic() - t0
            time.sleep(SETTLE_SECONDS)
            return seconds, resident_mb(self.proc.pid)
        finally:
            self.stop()
            os.remove(config)


def measure(binary, label, users, db_url, tmp, timeout):
    """First start, restart and RSS of `binary`, on an emptied database."""
    subprocess.run(["psql", "-q", db_url, "-c", "DROP SCHEMA public CASCADE",
                    "-c", "CREATE SCHEMA public"], check=True, capture_output=True, timeout=120)
    text = organisation(db_url, users, hb.bcrypt_hash(hb.PASSWORD, hb.BCRYPT_COST))
    first, rss = Start(binary, tmp, f"{label}-{users}-first", timeout).run(text)
    again, rss_again = (first, None) if isinstance(first, str) else Start(
        binary, tmp, f"{label}-{users}-restart", timeout).run(text)
    return {"first": first, "restart": again, "rss": rss_again or rss}


def cell(v, unit):
    return v if isinstance(v, str) else "-" if v is None else f"{v:.1f} {unit}"


def ratio(a, b):
    numbers = all(isinstance(v, float) for v in (a, b))
    return f"{a / b:.2f}" if numbers and b else "-"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--users", default="1000,10000,100000")
    ap.add_argument("--binary", default=os.path.join(hb.ROOT, "build", "bench", "velmorin"))
    ap.add_argument("--peer", help="a second binary measured the same way, for the ratios")
    ap.add_argument("--timeout", type=float, default=600,
                    help="seconds one start may take before it is given up")
    args = ap.parse_args()
    binaries = [("velmorin", args.binary)] + ([("peer", args.peer)] if args.peer else [])
    for _, b in binaries:
        if not os.access(b, os.X_OK):
            sys.exit(f"no velmorin binary at {b}; build it (see README.md) or pass --binary")
    signal.signal(signal.SIGTERM, hb.on_signal)
    tmp = tempfile.mkdtemp(prefix="velmorin-startup-bench-")
    os.chmod(tmp, 0o755)
    cluster = hb.Cluster(tmp)
    try:
        db_url = cluster.start()
        print(f"{'users':>7} {'binary':>8} {'first start':>12} {'restart':>10} {'RSS':>9}"
              + ("  ratio first/restart/RSS to peer" if args.peer else ""), flush=True)
        for users in [int(u) for u in args.users.split(",")]:
            got = {label: measure(b, label, users, db_url, tmp, args.timeout)
                   for label, b in binaries}
            for label, _ in binaries:
                r = got[label]
                line = (f"{users:>7} {label:>8} {cell(r['first'], 's'):>12} "
                        f"{cell(r['restart'], 's'):>10} {cell(r['rss'], 'MB'):>9}")
                if args.peer and label == "velmorin":
                    p = got["peer"]
                    line += "  " + " / ".join(ratio(r[k], p[k]) for k in ("first", "restart", "rss"))
                print(line, flush=True)
    except hb.BenchError as e:
        sys.exit(f"benchmark failed: {e}")
    finally:
        cluster.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
