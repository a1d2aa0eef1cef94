#!/usr/bin/env bash
# Builds velmorin, starts a local throwaway PostgreSQL and runs the server with a demo
# configuration (two users, a few calendars, an address book, an aggregate and a public feed).
# Ctrl-C stops the server and the database; each run starts with an empty database.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
dir=${VELMORIN_DEMO_DIR:-/tmp/velmorin-demo}
pgport=${VELMORIN_DEMO_PG_PORT:-55499}
port=${VELMORIN_DEMO_PORT:-8080}

scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORIN_TESTS=OFF >/dev/null
cmake --build build/release --target velmorin

mkdir -p "$dir"
chmod 755 "$dir"
dburl=$(scripts/pg.sh start "$dir/pg" "$pgport")
server=""
stop() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  scripts/pg.sh stop "$dir/pg" >/dev/null 2>&1 || true
}
trap stop EXIT
trap 'exit 130' INT TERM

cat >"$dir/config.yaml" <<YAML
server:
  bind_address: 127.0.0.1:$port
  public_url: http://127.0.0.1:$port/
  email_domain: example.org
database:
  url: "$dburl"
users:
  - {name: alice, password: alice, groups: [family]}
  - {name: bob, password: bob, groups: [family]}
calendars:
  - id: work
    owner: alice
    color: "#1E88E5"
    access:
      - {user: bob, mode: read}
      - {ics: future-only}
  - id: personal
    owner: alice
    color: "#E53935"
  - id: family
    owner: bob
    color: "#43A047"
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
    color: "#8E24AA"
    sources: [work, personal]
    access:
      - {user: bob}
YAML

cat <<TEXT
velmorin demo
  Server:      http://127.0.0.1:$port/  (configuration: $dir/config.yaml)
  Accounts:    alice / alice, bob / bob
  CalDAV:      point a calendar client at http://127.0.0.1:$port/ (it finds
               /.well-known/caldav), or use http://127.0.0.1:$port/alice/ directly
  CardDAV:     http://127.0.0.1:$port/alice/addressbooks/contacts/
  Public feed: http://127.0.0.1:$port/public/alice/work.ics  (no login)
  Try:         curl -u alice:alice -X PROPFIND -H 'Depth: 1' http://127.0.0.1:$port/alice/calendars/
Press Ctrl-C to stop.
TEXT
build/release/velmorin -c "$dir/config.yaml" &
server=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done

# A few items so that the calendars, the aggregate and the feed show something.
put() {  # put USER:PASSWORD PATH SUMMARY CLASS DAYS-AHEAD
  local start
  start=$(date -u -d "+$5 days 10:00" +%Y%m%dT%H%M%SZ)
  curl -s -o /dev/null -u "$1" -X PUT -H 'Content-Type: text/calendar' \
    --data-binary @- "http://127.0.0.1:$port$2" <<ICS
BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//velmorin//demo//EN
BEGIN:VEVENT
UID:demo-$RANDOM-$RANDOM
DTSTAMP:$(date -u +%Y%m%dT%H%M%SZ)
DTSTART:$start
DURATION:PT1H
SUMMARY:$3
CLASS:$4
END:VEVENT
END:VCALENDAR
ICS
}
put alice:alice /alice/calendars/work/planning.ics "Planning meeting" PUBLIC 1
put alice:alice /alice/calendars/work/review.ics "Salary review" CONFIDENTIAL 2
put alice:alice /alice/calendars/personal/dentist.ics "Dentist" PRIVATE 3
put bob:bob /bob/calendars/family/dinner.ics "Family dinner" PUBLIC 4
wait "$server"
