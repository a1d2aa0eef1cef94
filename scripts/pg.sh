#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests.
#
#   scripts/pg.sh start DIR PORT   fresh cluster in DIR, listening on 127.0.0.1:PORT and on a
#                                  socket in DIR; prints the database URL of role/database velmorin
#   scripts/pg.sh stop DIR         stops the cluster in DIR (nothing to do when none runs)
#   scripts/pg.sh standby DIR PORT PRIMARY_DIR
#                                  fresh streaming standby in DIR of the cluster in PRIMARY_DIR,
#                                  listening on 127.0.0.1:PORT, made the primary's synchronous
#                                  standby (a commit returns once the standby has its WAL);
#                                  prints its database URL
#   scripts/pg.sh promote DIR      promotes the standby in DIR to a primary and waits for it
#
# Works as root (the server runs as the postgres user) and as a normal user. A cluster left in DIR
# by an interrupted run is stopped and replaced. Quiet on success apart from the URL.
set -euo pipefail

BIN=/usr/lib/postgresql/15/bin

die() {
  echo "pg.sh: $*" >&2
  exit 1
}

usage() {
  echo "usage: $0 start DIR PORT | stop DIR | standby DIR PORT PRIMARY_DIR | promote DIR" >&2
  exit 2
}

# Runs a server binary as the cluster's owner.
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

install_server() {
  [[ -x $BIN/initdb ]] && return 0
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null 2>&1 || die "$BIN is missing and installing postgresql needs root"
    sudo=(sudo -n)
  fi
  export DEBIAN_FRONTEND=noninteractive
  if ! "${sudo[@]}" apt-get install -y -qq postgresql >/tmp/pg.sh-apt.log 2>&1; then
    "${sudo[@]}" apt-get update -qq >>/tmp/pg.sh-apt.log 2>&1 || true
    "${sudo[@]}" apt-get install -y -qq postgresql >>/tmp/pg.sh-apt.log 2>&1 ||
      { cat /tmp/pg.sh-apt.log >&2; die "could not install postgresql"; }
  fi
  [[ -x $BIN/initdb ]] || die "postgresql is installed but $BIN/initdb is missing"
}

# Whether the process is alive; a killed server whose parent never reaps it stays a zombie, and
# counts as gone.
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z && $state != X ]]
}

# Stops the server that runs from DIR/data, by the PID in its postmaster.pid; returns quietly
# when none does.
stop_cluster() {
  local dir=$1 pid i
  [[ -f $dir/data/postmaster.pid ]] || return 0
  pid=$(head -n 1 "$dir/data/postmaster.pid")
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  if alive "$pid" && [[ -x $BIN/pg_ctl ]]; then
    as_owner "$BIN/pg_ctl" -D "$dir/data" -m fast -w -t 30 stop >/dev/null 2>&1 ||
      as_owner "$BIN/pg_ctl" -D "$dir/data" -m immediate -w -t 10 stop >/dev/null 2>&1 || true
  fi
  if alive "$pid"; then
    kill -KILL "$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
      alive "$pid" || break
      sleep 0.1
    done
    alive "$pid" && die "could not stop the server (PID $pid) of $dir/data"
  fi
  rm -f "$dir/data/postmaster.pid"
}

cmd_start() {
  local dir=$1 port=$2
  [[ $port =~ ^[0-9]+$ ]] || die "port must be a number: $port"
  install_server
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  # Unix socket paths are limited to 107 bytes.
  ((${#dir} + 20 < 108)) || die "directory path too long for a socket: $dir"

  stop_cluster "$dir"
  rm -rf "$dir/data" "$dir/log" "$dir/initdb.log" "$dir"/.s.PGSQL."$port" "$dir"/.s.PGSQL."$port".lock

  if [[ $(id -u) -eq 0 ]]; then
    id postgres >/dev/null 2>&1 || die "the postgres user is missing"
    chown postgres:postgres "$dir"
    runuser -u postgres -- test -w "$dir" ||
      die "the postgres user cannot reach $dir (every parent must be traversable)"
  fi

  as_owner "$BIN/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 \
    --no-sync --no-instructions >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; die "initdb failed"; }
  as_owner "$BIN/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 30 \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null 2>&1 ||
    { cat "$dir/log" >&2 2>/dev/null || true; die "the server did not start"; }

  "$BIN/psql" -h "$dir" -p "$port" -U postgres -d postgres -X -q -v ON_ERROR_STOP=1 \
    -c "CREATE ROLE velmorin LOGIN" -c "CREATE DATABASE velmorin OWNER velmorin" >/dev/null ||
    die "could not create role and database velmorin"

  echo "postgres://velmorin@127.0.0.1:$port/velmorin?sslmode=disable"
}

# The port the cluster in DIR listens on.
port_of() {
  sed -n 4p "$1/data/postmaster.pid"
}

cmd_standby() {
  local dir=$1 port=$2 primary=$3 primary_port name i
  [[ $port =~ ^[0-9]+$ ]] || die "port must be a number: $port"
  primary=$(cd "$primary" && pwd)
  [[ -f $primary/data/postmaster.pid ]] || die "no cluster runs in $primary"
  primary_port=$(port_of "$primary")
  install_server
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  ((${#dir} + 20 < 108)) || die "directory path too long for a socket: $dir"
  stop_cluster "$dir"
  rm -rf "$dir/data" "$dir/log" "$dir"/.s.PGSQL."$port" "$dir"/.s.PGSQL."$port".lock
  [[ $(id -u) -eq 0 ]] && chown postgres:postgres "$dir"
  name="standby_$port"

  # -R writes standby.signal and primary_conninfo, with the name the primary waits for.
  as_owner "$BIN/pg_basebackup" -D "$dir/data" -R -X stream -c fast --no-sync \
    -d "host=127.0.0.1 port=$primary_port user=postgres application_name=$name" \
    >"$dir/basebackup.log" 2>&1 || { cat "$dir/basebackup.log" >&2; die "pg_basebackup failed"; }
  as_owner "$BIN/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 30 \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null 2>&1 ||
    { cat "$dir/log" >&2 2>/dev/null || true; die "the standby did not start"; }

  local psql=("$BIN/psql" -h "$primary" -p "$primary_port" -U postgres -d postgres -X -qAt)
  "${psql[@]}" -c "ALTER SYSTEM SET synchronous_standby_names = '$name'" -c "SELECT pg_reload_conf()" \
    >/dev/null || die "could not make the standby synchronous"
  for ((i = 0; i < 100; i++)); do
    [[ $("${psql[@]}" -c "SELECT sync_state FROM pg_stat_replication WHERE application_name = '$name'") == sync ]] &&
      break
    sleep 0.1
  done
  ((i < 100)) || die "the standby did not become synchronous"
  echo "postgres://velmorin@127.0.0.1:$port/velmorin?sslmode=disable"
}

cmd_promote() {
  local dir=$1
  [[ -f $dir/data/standby.signal ]] || die "no standby in $dir"
  as_owner "$BIN/pg_ctl" -D "$dir/data" -w -t 30 promote >/dev/null || die "promotion failed"
}

cmd_stop() {
  local dir=$1
  [[ -d $dir ]] || return 0
  stop_cluster "$dir"
}

case "${1:-}" in
  start)
    [[ $# -eq 3 ]] || usage
    cmd_start "$2" "$3"
    ;;
  stop)
    [[ $# -eq 2 ]] || usage
    cmd_stop "$2"
    ;;
  standby)
    [[ $# -eq 4 ]] || usage
    cmd_standby "$2" "$3" "$4"
    ;;
  promote)
    [[ $# -eq 2 ]] || usage
    cmd_promote "$2"
    ;;
  *) usage ;;
esac
