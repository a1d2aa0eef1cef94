#!/usr/bin/env bash
# A primary and its synchronous streaming standby on the loopback, for trying out failover and
# reads on a standby (see README "Scaling out").
#
#   scripts/pg-pair.sh start DIR PRIMARY_PORT STANDBY_PORT
#                                  fresh primary in DIR/primary and standby in DIR/standby;
#                                  prints the two lines of a velmorin configuration that use them:
#                                  database.url (both hosts, the writable one chosen) and
#                                  database.read_url (the standby first)
#   scripts/pg-pair.sh promote DIR makes the standby the primary (after the primary was lost)
#   scripts/pg-pair.sh stop DIR    stops both
set -euo pipefail
pg_sh="$(cd "$(dirname "$0")" && pwd)/pg.sh"

usage() {
  echo "usage: $0 start DIR PRIMARY_PORT STANDBY_PORT | promote DIR | stop DIR" >&2
  exit 2
}

case "${1:-}" in
  start)
    [[ $# -eq 4 ]] || usage
    mkdir -p "$2"
    "$pg_sh" start "$2/primary" "$3" >/dev/null
    "$pg_sh" standby "$2/standby" "$4" "$2/primary" >/dev/null
    hosts="127.0.0.1:$3,127.0.0.1:$4"
    echo "url: \"postgres://velmorin@$hosts/velmorin?sslmode=disable&target_session_attrs=read-write\""
    echo "read_url: \"postgres://velmorin@127.0.0.1:$4,127.0.0.1:$3/velmorin?sslmode=disable&target_session_attrs=prefer-standby\""
    ;;
  promote)
    [[ $# -eq 2 ]] || usage
    "$pg_sh" promote "$2/standby"
    ;;
  stop)
    [[ $# -eq 2 ]] || usage
    "$pg_sh" stop "$2/standby"
    "$pg_sh" stop "$2/primary"
    ;;
  *) usage ;;
esac
