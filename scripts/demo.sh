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
trap 'scripts/pg.sh stop "$dir/pg" >/dev/null 2>&1 || true' EXIT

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
build/release/velmorin -c "$dir/config.yaml"
