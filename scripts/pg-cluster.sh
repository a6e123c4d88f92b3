#!/usr/bin/env bash
# A throw-away PostgreSQL cluster in a folder, reachable only through a Unix socket in
# that folder (no TCP port), for the tests and the load script.
#
#   scripts/pg-cluster.sh start FOLDER   prints the postgres:// address on success
#   scripts/pg-cluster.sh stop FOLDER    stops the cluster and removes the folder
#   scripts/pg-cluster.sh halt FOLDER    stops the server and keeps its data (an outage)
#   scripts/pg-cluster.sh resume FOLDER  starts a halted server again
#
# Needs Debian's postgresql package. As root the server runs as the postgres user
# (PostgreSQL refuses to run as root), and the parent folder gets o+x so that user can
# reach FOLDER. Exits 3 with a reason when it cannot start.
set -euo pipefail
cmd=${1:?start or stop}
dir=${2:?folder}
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
  echo "PostgreSQL server programs not found under /usr/lib/postgresql (package postgresql)" >&2
  exit 3
fi
as_owner=()
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || { echo "no postgres user to run the server as" >&2; exit 3; }
  as_owner=(runuser -u postgres --)
fi
start_server() {
  local opts="-c listen_addresses='' -c unix_socket_directories='$dir' -c max_connections=300"
  [ "${PG_CLUSTER_NO_FSYNC:-0}" = 1 ] && opts+=" -c fsync=off -c synchronous_commit=off"
  if ! "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -o "$opts" -l "$dir/server.log" -w -t 60 start >/dev/null 2>&1; then
    echo "the PostgreSQL server did not start:" >&2; tail -5 "$dir/server.log" >&2 2>/dev/null || true; exit 3
  fi
}
case "$cmd" in
start)
  mkdir -p "$dir"
  if [ ${#as_owner[@]} -gt 0 ]; then
    chown postgres: "$dir"
    # The server's user must be able to pass through the parent (a mktemp folder is 0700).
    chmod o+x "$(dirname "$dir")"
  fi
  chmod 700 "$dir"
  if ! "${as_owner[@]}" "$bin/initdb" -D "$dir/data" -A trust -U pelmora -E UTF8 --no-sync >"$dir/initdb.log" 2>&1; then
    echo "initdb failed:" >&2; tail -5 "$dir/initdb.log" >&2; exit 3
  fi
  start_server
  "${as_owner[@]}" "$bin/createdb" -h "$dir" -U pelmora pelmora
  echo "postgres:///pelmora?host=$dir&user=pelmora"
  ;;
halt)
  "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
  ;;
resume)
  start_server
  ;;
stop)
  if [ -d "$dir/data" ]; then
    "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
  ;;
*) echo "unknown command $cmd" >&2; exit 2 ;;
esac
